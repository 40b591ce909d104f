// The walk over the command line: values and flags, what each option refuses, and help.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/Config.h"
#include "kit/oracle.h"

namespace {

// One parse's result: the outcome, the values the walk filled in, and what it wrote to standard
// output and standard error, kept apart so a test can check which stream got what.
struct Parsed {
    ArgumentOutcome outcome;
    StartupValues values;
    std::string out, err;
};

// Puts "brindleaf" in front as argv[0], so callers list options only. The walk starts from
// default-constructed StartupValues, and its two streams are captured into strings.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "brindleaf");
    Parsed p;
    std::ostringstream out, err;
    p.outcome = parseArguments(static_cast<int>(args.size()), args.data(), p.values, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(Arguments, ValuesAndFlags) {
    // Without options, the walk keeps the defaults. 10485760 is 10 * 1024 * 1024 bytes.
    Parsed d = parse({});
    EXPECT_EQ(d.outcome, ArgumentOutcome::Run);
    EXPECT_FALSE(d.values.output);
    EXPECT_FALSE(d.values.raw);
    EXPECT_EQ(d.values.logfilesize, 10485760);
    EXPECT_EQ(d.values.outputdir, ".");
    EXPECT_EQ(d.values.echoServPort, 514);

    // "-fs" counts in KiB: "1" becomes 1024 bytes. "-O" and the stray word "stray" are neither
    // refused nor reported, since both streams stay empty.
    Parsed p = parse({"-o", "-r", "-fs", "1", "-od", "logs/", "-p", "1514", "-O", "stray"});
    EXPECT_EQ(p.outcome, ArgumentOutcome::Run);
    EXPECT_TRUE(p.values.output);
    EXPECT_TRUE(p.values.raw);
    EXPECT_EQ(p.values.logfilesize, 1024);
    EXPECT_EQ(p.values.outputdir, "logs/");
    EXPECT_EQ(p.values.echoServPort, 1514);
    EXPECT_EQ(p.out + p.err, "");

    // Later values replace earlier ones; a value is taken whatever it looks like.
    Parsed later = parse({"-p", "1", "-p", "2", "-od", "-o"});
    // The second "-p" replaces the first. "-od" takes the next word as its value even though it
    // looks like a flag, so "-o" becomes a directory name and output stays off.
    EXPECT_EQ(later.values.echoServPort, 2);
    EXPECT_EQ(later.values.outputdir, "-o");
    EXPECT_FALSE(later.values.output);
}

// A port is a whole number from 1 to 65535: 0 would bind a port the kernel picks, 70000 would
// wrap to 4464. Anything else is refused like a bad -fs.
TEST(Arguments, PortsAreWholeNumbersFrom1To65535) {
    struct Case {
        const char* text;
        unsigned short port;  // 0: refused
    } cases[] = {{"1", 1},      {"514", 514}, {"65535", 65535}, {" +99", 99},
                 {"0", 0},      {"65536", 0}, {"70000", 0},     {"abc", 0},
                 {"514abc", 0}, {"-1", 0},    {"", 0},          {"99999999999999999999", 0}};
    // Each case either runs with the expected port or is refused with an exact message. A leading
    // blank and one plus sign are accepted (" +99" gives 99), while 20 digits are refused instead
    // of wrapping.
    for (const Case& c : cases) {
        Parsed p = parse({"-p", c.text});
        if (c.port) {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Run) << c.text;
            EXPECT_EQ(p.values.echoServPort, c.port) << c.text;
        } else {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << c.text;
            EXPECT_EQ(p.err,
                      std::string("brindleaf: -p takes a port number from 1 to 65535, not \"") +
                          c.text + "\"\n");
        }
    }
}

TEST(Arguments, AnEmptyOutputDirectoryIsRefused) {
    Parsed p = parse({"-od", ""});
    EXPECT_EQ(p.outcome, ArgumentOutcome::Error);
    EXPECT_EQ(p.err, "brindleaf: -od takes a directory, not an empty text\n");
}

// Case table for "-fs": 2097151 KiB is the largest size, 2097151 * 1024 = 2147482624, just under
// INT_MAX. 2097152 * 1024 = 2147483648 would not fit in an int, so it is refused. Only one sign is
// read (" +7" passes, "++1" does not). Unlike "-od", "-fs" refuses values that look like flags.
TEST(Arguments, CutSizes) {
    struct Case {
        const char* text;
        int bytes;  // 0: refused
    } cases[] = {{"1", 1024},       {" +7", 7 * 1024}, {"2097151", 2097151 * 1024},
                 {"0", 0},          {"-1", 0},         {"abc", 0},
                 {"5abc", 0},       {"", 0},           {"2097152", 0},
                 {"4294967297", 0}, {"-o", 0},         {"-?", 0},
                 {"++1", 0}};
    for (const Case& c : cases) {
        Parsed p = parse({"-fs", c.text});
        if (c.bytes) {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Run) << c.text;
            EXPECT_EQ(p.values.logfilesize, c.bytes) << c.text;
        } else {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << c.text;
            // Only checks that the complaint names -fs, and that nothing reaches standard output.
            EXPECT_NE(p.err.find("-fs"), std::string::npos) << c.text;
            EXPECT_EQ(p.out, "") << c.text;
        }
    }
}

TEST(Arguments, AValueOptionWithoutItsValueIsRefused) {
    // The valueless option comes last, after "-o", to show that an earlier flag does not save it.
    for (const char* option : {"-fs", "-od", "-p"}) {
        Parsed p = parse({"-o", option});
        EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << option;
        EXPECT_EQ(p.err, std::string("brindleaf: option ") + option + " needs a value\n");
    }
}

TEST(Arguments, HelpEndsTheWalk) {
    const std::string help = testutil::expectedHelpText("brindleaf");
    // "-?" wins wherever it stands. Even "-? -fs" gives help, with no complaint about the missing
    // -fs value. The help goes to standard output.
    for (auto args : {std::vector<const char*>{"-?"}, {"-o", "-?"}, {"-?", "-o"}, {"-?", "-fs"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.outcome, ArgumentOutcome::Help);
        EXPECT_EQ(p.out, help);
    }
}

}  // namespace
