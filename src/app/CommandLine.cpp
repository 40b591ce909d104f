/*
 * Reads the program's arguments into startup values, prints the help and version texts, and finds
 * the long commands. parseArguments and findLongCommand walk the arguments the same way. Both skip
 * the value that follows -fs, -od or -p, and both stop at -? or --help. So a value that looks like
 * an option is never mistaken for one.
 */
#include "app/CommandLine.h"

#include <ostream>
#include <string>

#include "core/Numbers.h"
#include "core/Version.h"

void printHelp(const char* programName, std::ostream& out) {
    out << "BRINDLEAF " << kVersion << " " << std::endl;
    out << "Usage: " << programName << " [options] " << std::endl;
    out << std::endl;
    out << " Available options: " << std::endl;
    out << "   -o          also output to screen. " << std::endl;
    out << "   -r          log syslog messages, without formatting them to csv. " << std::endl;
    out << "   -fs <size>  log file cut size, how big should the pieces be, in Kilobytes. "
        << std::endl;
    out << "   -od <dir>   output directory " << std::endl;
    out << "   -p  <port>  port number where the server will listen on. (default: 514) "
        << std::endl;
    out << "   -?  show this help. " << std::endl;
    out << std::endl;
}

namespace {
constexpr long kMaxKilobytes = 2097151;  // the largest size whose bytes fit a signed 32-bit count
}  // namespace

ArgumentOutcome parseArguments(int argc, const char* const* argv, StartupValues& values,
                               std::ostream& out, std::ostream& err) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-?" || arg == "--help") {
            printHelp(argv[0], out);
            return ArgumentOutcome::Help;
        }
        if (arg == "-o") {
            values.output = true;
        } else if (arg == "-r") {
            values.raw = true;
        } else if (arg == "-fs" || arg == "-od" || arg == "-p") {
            // Example: argv {prog, -p} gives argc 2; at i 1, i + 1 equals argc, so the missing
            // value is refused instead of read past argv.
            if (i + 1 >= argc) {
                err << "brindleaf: option " << arg << " needs a value" << std::endl;
                return ArgumentOutcome::Error;
            }
            // The pre-increment consumes the value, so the loop's own increment then moves past
            // it.
            const char* value = argv[++i];
            if (arg == "-fs") {
                long long kilobytes = 0;
                if (!parseWholeNumber(value, 1, kMaxKilobytes, kilobytes)) {
                    err << "brindleaf: -fs takes a size in kilobytes from 1 to " << kMaxKilobytes
                        << ", not \"" << value << "\"" << std::endl;
                    return ArgumentOutcome::Error;
                }
                // Worked: the ceiling 2097151 times 1024 is 2147482624, still below INT_MAX
                // 2147483647; 2097152 would give 2147483648 and overflow the int.
                values.logfilesize = static_cast<int>(kilobytes) * 1024;
            } else if (arg == "-od") {
                // An empty directory would put the log directories at the root: "" + "/" + group.
                if (!*value) {
                    err << "brindleaf: -od takes a directory, not an empty text" << std::endl;
                    return ArgumentOutcome::Error;
                }
                values.outputdir = value;
            } else if (!parsePort(value, values.echoServPort)) {
                // 0 would bind a port the kernel picks, 70000 would wrap to 4464.
                err << "brindleaf: -p takes a port number from 1 to 65535, not \"" << value << "\""
                    << std::endl;
                return ArgumentOutcome::Error;
            }
        }
        // Anything else is skipped.
    }
    return ArgumentOutcome::Run;
}

LongCommand findLongCommand(int argc, const char* const* argv) {
    // Starts as Kind::None with an empty file; only the first long command found is kept, since
    // each one breaks the loop.
    LongCommand command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-?" || arg == "--help") break;
        if (arg == "-fs" || arg == "-od" || arg == "-p") {
            // The value is skipped even when it is the last argument; the loop condition then ends
            // the walk.
            ++i;
        } else if (arg == "--version") {
            command.kind = LongCommand::Kind::Version;
            break;
        } else if (arg == "--check-config") {
            command.kind = LongCommand::Kind::CheckConfig;
            // The FILE is optional: a next argument that is an option is not taken for it.
            const bool hasFile = i + 1 < argc && argv[i + 1][0] != '-';
            command.file = hasFile ? argv[i + 1] : "config.xml";
            break;
        }
    }
    return command;
}

void printVersion(std::ostream& out) {
    out << "brindleaf " << kVersion << std::endl;
}
