// --check-config in process: the limits are listed where they are given, and a file without
// them is listed as before.
#include "app/ConfigCheck.h"

#include <sstream>
#include <string>

#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

// Fixture: writes the text to config.xml in the test's own directory and runs checkConfig on it.
// It expects the given exit status and keeps standard error in errors. It also requires standard
// output to begin with the "file" row naming that path, and returns what follows that row.
class ConfigCheck : public testutil::TempDirTest {
  protected:
    std::string check(const std::string& text, int expectedStatus = 0) {
        const std::string file = dir.file("config.xml");
        testutil::writeFile(file, text);
        std::ostringstream out, err;
        EXPECT_EQ(checkConfig(file, out, err), expectedStatus);
        errors = err.str();
        const std::string head = "file            " + file + "\n";
        // rfind at position 0 returns 0 only when out begins with head, so this is a prefix test.
        EXPECT_EQ(out.str().rfind(head, 0), 0u);
        return out.str().substr(head.size());
    }
    std::string errors;
};

// The rows a file without limits lists before its groups. Names are padded to 16 columns; longer
// names are followed by a single blank.
const char* const kPlainRows =
    "output_screen   false\n"
    "raw             false\n"
    "output_dir      .\n"
    "port            514\n"
    "journal_sync_ms 0\n"
    "stats_file      none\n"
    "stats_interval  10\n"
    "keep_days       0 (keep every day)\n";

// What follows the groups, without TCP and TLS.
const char* const kReceptionRows =
    "tcp             false\n"
    "ipv6            false\n"
    "tcp_max_connections 1024\n"
    "tcp_idle_seconds 600\n"
    "tls             false\n";

// First: with no limits, a group row holds only its addresses. Second: each limit given gets a
// row, and sender_burst, left out, is shown as one second of sender_rate (100). A group's own
// limits follow its addresses in parentheses.
TEST_F(ConfigCheck, TheLimitsGivenAreListedAndAGroupsOwnAfterItsAddresses) {
    EXPECT_EQ(check("<maps><group name=\"core\"><ip>192.0.2.10</ip></group></maps>"),
              std::string(kPlainRows) + "group core      192.0.2.10\n" + kReceptionRows +
                  "1 group, 0 problems\n");
    EXPECT_EQ(check("<settings><sender_rate>100</sender_rate>"
                    "<directory_day_mb>8</directory_day_mb>"
                    "<stats_max_senders>50</stats_max_senders></settings><maps>"
                    "<group name=\"core\" sender_rate=\"20000\" directory_day_mb=\"512\">"
                    "<ip>192.0.2.10</ip></group></maps>"),
              std::string(kPlainRows) +
                  "sender_rate     100 a second\n"
                  "sender_burst    100 (one second of sender_rate)\n"
                  "directory_day_mb 8 MiB a day\n"
                  "stats_max_senders 50\n"
                  "group core      192.0.2.10 (sender_rate 20000, directory_day_mb 512)\n" +
                  kReceptionRows + "1 group, 0 problems\n");
    EXPECT_EQ(errors, "");
    // A burst given without a rate is listed as given, with no rate row and no note.
    EXPECT_EQ(check("<settings><sender_burst>7</sender_burst></settings>"),
              std::string(kPlainRows) + "sender_burst    7\n" + kReceptionRows +
                  "0 groups, 0 problems\n");
    // A refused sender_rate gives exit status 1. The complaint names the full path of the file.
    check("<settings><sender_rate>0</sender_rate></settings>", 1);
    EXPECT_EQ(errors, "brindleaf: " + dir.file("config.xml") +
                          ": sender_rate takes a whole number from 1 to 10000000, not \"0\"; "
                          "passed over\n");
}

}  // namespace
