// The server process: settles the values of the run (defaults, config.xml, the command line),
// starts the receiver and dispatcher threads, and stops them in order at SIGTERM or SIGINT.
#pragma once

// The whole program; returns the exit status.
int brindleafMain(int argc, char** argv);
