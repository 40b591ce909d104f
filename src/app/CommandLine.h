// The command line: the help text and the walk over the arguments.
#pragma once

#include <iosfwd>
#include <string>

#include "app/Config.h"

enum class ArgumentOutcome { Run, Help, Error };

// Walks the arguments over `values`, left to right; a later value replaces an earlier one.
// "-?" (or "--help") prints the help text on `out` and ends the walk; a refused value prints
// one line on `err`. Anything that is no option is skipped.
ArgumentOutcome parseArguments(int argc, const char* const* argv, StartupValues& values,
                               std::ostream& out, std::ostream& err);
void printHelp(const char* programName, std::ostream& out);

// The long options that start no server and read no config.xml of their own accord:
//   --version               the name and version
//   --check-config [FILE]   FILE (or ./config.xml) checked: values, groups, problems
// Found by the same walk as the other options: the value of -fs, -od or -p is skipped, and
// "-?" or "--help" before them wins ("-od --version" names a directory).
struct LongCommand {
    enum class Kind { None, Version, CheckConfig };
    Kind kind = Kind::None;
    std::string file;  // --check-config's FILE
};
LongCommand findLongCommand(int argc, const char* const* argv);
// "brindleaf 1.06" and a line end.
void printVersion(std::ostream& out);
