// The GoogleTest fixture of system tests that run the real binary on a config.xml of their own
// with a statistics file: the config written, the statistics read when asked (SIGUSR1), the
// lines of a directory counted or read. Header-only, as kit/fixtures.h.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/server.h"

namespace testutil {

class ConfiguredServerTest : public TempDirTest {
  protected:
    void SetUp() override { port = pickUdpPort(0); }
    // The output directory: `output` when set, else dir/logs.
    std::string logs() const { return output.empty() ? dir.file("logs") : output; }
    // config.xml in dir: the output directory, the port, the statistics file dir/stats.prom
    // (written when asked), these further settings and these groups.
    void writeConfig(const std::string& settings, const std::string& maps = "") {
        writeFile(dir.file("config.xml"),
                  "<settings><output_dir>" + logs() + "</output_dir><port>" + std::to_string(port) +
                      "</port><stats_file>stats.prom</stats_file>"
                      "<stats_interval>3600</stats_interval>" +
                      settings + "</settings>\n<maps>" + maps + "</maps>\n");
    }
    // The statistics file written now (SIGUSR1), by sample.
    std::map<std::string, std::string> stats(ServerProcess& server) {
        return statsNow(server, dir.file("stats.prom"));
    }
    static uint64_t number(const std::map<std::string, std::string>& samples,
                           const std::string& key) {
        return sampleNumber(samples, key);
    }
    // brindleaf_sender_datagrams_total{sender="10.0.0.7"}, with a reason label when given.
    static std::string senderKey(const char* family, const std::string& sender,
                                 const char* reason = nullptr) {
        return std::string(family) + "{sender=\"" + sender + "\"" +
               (reason ? std::string(",reason=\"") + reason + "\"" : "") + "}";
    }
    // The lines the files of a directory below the output directory hold.
    size_t linesOf(const std::string& directory) {
        return splitCrLf(readSenderLog(logs() + "/" + directory)).size();
    }
    // Their texts, each with its sender: "127.0.0.2;<13>...".
    std::vector<std::string> texts(const std::string& directory) {
        return storedTexts(logs() + "/" + directory);
    }

    unsigned short port = 0;
    std::string output;
};

}  // namespace testutil
