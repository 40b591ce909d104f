// The GoogleTest side of the kit, header-only so that the kit library itself does not depend
// on GoogleTest (benchmarks and the soak program link it too).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/logs.h"
#include "kit/server.h"

namespace testutil {

// Fixture: every test gets its own temporary directory, dir.
class TempDirTest : public ::testing::Test {
  protected:
    TempDir dir;
};

// The bytes (a sender directory's files in date and number order, say) are exactly these CSV
// lines: a stamp within `stamps`, ";" address ";", the stored text, CR LF. Nothing else.
inline ::testing::AssertionResult holdsLogLines(const std::string& bytes,
                                                const std::string& address,
                                                const std::vector<std::string>& storedTexts,
                                                const std::set<std::string>& stamps) {
    std::string rest;
    const std::vector<std::string> lines = splitCrLf(bytes, &rest);
    if (!rest.empty())
        return ::testing::AssertionFailure()
               << "bytes after the last CR LF: \"" << rest.substr(0, 80) << "\"";
    if (lines.size() != storedTexts.size())
        return ::testing::AssertionFailure()
               << lines.size() << " lines, expected " << storedTexts.size();
    const std::string middle = ";" + address + ";";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string stamp = line.substr(0, 16);
        if (!stamps.count(stamp) || line.compare(16, std::string::npos, middle + storedTexts[i]))
            return ::testing::AssertionFailure()
                   << "line " << i << ": \"" << line.substr(0, 120) << "\", expected a stamp of "
                   << *stamps.begin() << ".." << *stamps.rbegin() << " and \""
                   << (middle + storedTexts[i]).substr(0, 120) << "\"";
    }
    return ::testing::AssertionSuccess();
}

// The unprivileged user nobody, to whom tests hand a log tree to plant files in.
constexpr uid_t kNobody = 65534;

// Runs `command` through sh as nobody.
inline ::testing::AssertionResult asNobody(const std::string& command) {
    const std::string id = std::to_string(kNobody);
    const RunResult r = runCommand("setpriv --reuid=" + id + " --regid=" + id +
                                   " --clear-groups sh -c '" + command + "'");
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "as nobody: " << command << ": " << r.err;
}

}  // namespace testutil
