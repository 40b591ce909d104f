/*
 * Hands the command line to brindleafMain and exits with the status it returns.
 */
#include "app/Server.h"

int main(int argc, char** argv) {
    return brindleafMain(argc, argv);
}
