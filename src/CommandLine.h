// The command line: the help text and the walk over the arguments.
#pragma once

#include <iosfwd>

#include "Config.h"

enum class ArgumentOutcome { Run, Help, Error };

// Walks the arguments over `values`, left to right; a later value replaces an earlier one.
// "-?" prints the help text on `out` and ends the walk; a refused value prints one line on
// `err`. Anything that is no option is skipped.
ArgumentOutcome parseArguments(int argc, const char* const* argv, StartupValues& values,
                               std::ostream& out, std::ostream& err);
void printHelp(const char* programName, std::ostream& out);
