// --check-config: reads a config.xml as the server would at its start, and tells what the
// server would use and every problem the reading found, without starting anything.
#pragma once

#include <iosfwd>
#include <string>

// Prints the values and groups on `out` and each problem as one line on `err`
// ("brindleaf: FILE: ..."). Returns the exit status: 0 without a problem, 1 with any (a file
// that cannot be read is one).
int checkConfig(const std::string& fileName, std::ostream& out, std::ostream& err);
