#include "throughput/readback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "kit/files.h"
#include "kit/logs.h"

namespace throughput {

namespace {

bool digits(std::string_view s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// One line without its CR LF: "DD-MM-YYYY;HH:MM;<ip>;<text>", of the sender of that ip (one
// of `senders`), its text as layoutFor has it. In a sender's directory (`ip` given) the line
// must be of that ip; with hosts, in a host's directory (`host` >= 0) of that host. False
// when it is not such a line; sender and seq are set on success.
bool parseLine(std::string_view line, std::string_view ip, int host, const Options& opt,
               size_t textLen, int& sender, uint64_t& seq) {
    if (line.size() < 17 || !digits(line, 0, 2) || line[2] != '-' || !digits(line, 3, 2) ||
        line[5] != '-' || !digits(line, 6, 4) || line[10] != ';' || !digits(line, 11, 2) ||
        line[13] != ':' || !digits(line, 14, 2) || line[16] != ';')
        return false;
    std::string_view rest = line.substr(17);
    const size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return false;
    const std::string lineIp(rest.substr(0, semicolon));
    if (!ip.empty() && lineIp != ip) return false;
    in_addr a{};
    if (inet_pton(AF_INET, lineIp.c_str(), &a) != 1) return false;
    const uint32_t v = ntohl(a.s_addr);
    if (v < kFirstSender || v - kFirstSender >= opt.senders) return false;
    sender = static_cast<int>(v - kFirstSender);
    std::string_view text = rest.substr(semicolon + 1);
    if (text.size() != textLen) return false;
    const TextLayout layout = layoutFor(static_cast<unsigned>(sender), opt.hosts);
    if (text.size() < layout.seqAt + 11) return false;
    uint64_t hostSeen = 0;
    for (size_t i = 0; i < layout.seqAt; ++i) {
        const bool hostDigit = opt.hosts > 0 && i >= layout.hostAt && i < layout.hostAt + 5;
        if (hostDigit) {
            if (text[i] < '0' || text[i] > '9') return false;
            hostSeen = hostSeen * 10 + static_cast<uint64_t>(text[i] - '0');
        } else if (text[i] != layout.head[i]) {
            return false;
        }
    }
    const size_t p = layout.seqAt;
    if (!digits(text, p, 10) || text[p + 10] != ' ') return false;
    seq = 0;
    for (size_t i = p; i < p + 10; ++i) seq = seq * 10 + static_cast<uint64_t>(text[i] - '0');
    for (size_t i = p + 11; i < text.size(); ++i)
        if (text[i] != 'x') return false;
    if (opt.hosts > 0) {
        if (hostSeen != hostOf(static_cast<unsigned>(sender), seq, opt.hosts)) return false;
        if (host >= 0 && hostSeen != static_cast<uint64_t>(host)) return false;
    }
    return true;
}

// Keeps the first few malformed lines, printable, for the notes.
void sampleMalformed(std::string_view line, std::string_view ip, Tally& t) {
    if (++t.malformedSamples > 3) return;
    std::string shown;
    for (char c : line.substr(0, 160)) {
        if (c >= 0x20 && c < 0x7f) {
            shown += c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
            shown += b;
        }
    }
    t.notes.push_back("malformed line in " + std::string(ip) + ": \"" + shown + "\"" +
                      (line.size() > 160 ? "..." : ""));
}

void tallyLine(std::string_view line, std::string_view ip, int host, const Options& opt,
               size_t textLen, Tally& t) {
    ++t.lines;
    int sender = -1;
    uint64_t seq = 0;
    if (line.empty() || line.back() != '\r' ||
        !parseLine(line.substr(0, line.size() - 1), ip, host, opt, textLen, sender, seq) ||
        seq >= t.senders[static_cast<size_t>(sender)].sent) {
        if (sender >= 0) {
            ++t.senders[static_cast<size_t>(sender)].malformed;
        } else {
            ++t.malformed;
        }
        sampleMalformed(line, ip, t);
        return;
    }
    SenderTally& st = t.senders[static_cast<size_t>(sender)];
    uint64_t& word = st.seen[seq / 64];
    uint64_t bit = uint64_t{1} << (seq % 64);
    if (word & bit) {
        ++st.duplicated;
        return;
    }
    word |= bit;
    ++st.delivered;
    if (static_cast<int64_t>(seq) < st.maxSeq)
        ++st.outOfOrder;
    else
        st.maxSeq = static_cast<int64_t>(seq);
}

// Reads one directory, a sender's (`ip`) or with hosts a host's (`host`): files by date then
// number, concatenated, split at LF (a cut may fall anywhere, even between CR and LF). A
// host's directory holds the lines of every sender, each in order: the order is looked at
// per directory.
void readDir(const std::string& dir, const std::string& ip, int host, const Options& opt,
             size_t textLen, Tally& t) {
    for (SenderTally& st : t.senders) st.maxSeq = -1;
    const std::vector<std::string> logs = testutil::senderLogFiles(dir);
    for (const std::string& n : testutil::listNames(dir)) {
        if (std::find(logs.begin(), logs.end(), n) == logs.end())
            t.notes.push_back("unexpected file " + dir + "/" + n);
    }
    std::string pending;
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < logs.size(); ++i) {
        const std::string& name = logs[i];
        // The plain file comes first: "x.csv", then "x.csv.gz".
        if (i > 0 && name == logs[i - 1] + ".gz") {
            t.notes.push_back("both plain and gzipped: " + dir + "/" + name + " (skipped)");
            continue;
        }
        // gzread reads plain files as they are, so one path serves both.
        gzFile gz = gzopen((dir + "/" + name).c_str(), "rb");
        if (!gz) {
            t.notes.push_back("cannot open " + dir + "/" + name);
            continue;
        }
        gzbuffer(gz, 1 << 18);
        ++t.files;
        for (;;) {
            int n = gzread(gz, chunk.data(), static_cast<unsigned>(chunk.size()));
            if (n < 0) {
                int err = 0;
                t.notes.push_back("read error in " + dir + "/" + name + ": " + gzerror(gz, &err));
                break;
            }
            if (n == 0) break;
            t.bytes += static_cast<uint64_t>(n);
            std::string_view data(chunk.data(), static_cast<size_t>(n));
            size_t pos = 0;
            for (;;) {
                size_t lf = data.find('\n', pos);
                if (lf == std::string_view::npos) {
                    pending.append(data.substr(pos));
                    break;
                }
                if (!pending.empty()) {
                    pending.append(data.substr(pos, lf - pos));
                    tallyLine(pending, ip, host, opt, textLen, t);
                    pending.clear();
                } else {
                    tallyLine(data.substr(pos, lf - pos), ip, host, opt, textLen, t);
                }
                pos = lf + 1;
            }
        }
        gzclose(gz);
    }
    if (!pending.empty()) {
        t.notes.push_back("unterminated last line in " + dir);
        tallyLine(pending, ip, host, opt, textLen, t);  // no CR LF: counted malformed
    }
}

}  // namespace

Tally readOutput(const Options& opt, const std::string& outDir,
                 const std::vector<uint64_t>& sentPer) {
    Tally t;
    t.senders.resize(opt.senders);
    for (unsigned s = 0; s < opt.senders; ++s) {
        t.senders[s].sent = sentPer[s];
        t.senders[s].seen.assign((sentPer[s] + 63) / 64, 0);
    }
    const size_t textLen = std::min(opt.size, kEchoMax);
    for (const std::string& n : testutil::listNames(outDir)) {
        std::string path = outDir + "/" + n;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            t.notes.push_back("unexpected entry " + path);
            continue;
        }
        in_addr a{};
        int sender = -1, host = -1;
        if (inet_pton(AF_INET, n.c_str(), &a) == 1) {
            uint32_t v = ntohl(a.s_addr);
            if (v >= kFirstSender && v - kFirstSender < opt.senders)
                sender = static_cast<int>(v - kFirstSender);
        }
        if (sender < 0 && opt.hosts > 0 && n.size() == 6 && n[0] == 'h' && digits(n, 1, 5) &&
            std::stoul(n.substr(1)) < opt.hosts)
            host = static_cast<int>(std::stoul(n.substr(1)));
        if (sender < 0 && host < 0) t.notes.push_back("directory of no sender nor host: " + path);
        // A sender's lines name it; in any other directory, whichever sender's.
        readDir(path, sender >= 0 ? n : "", host, opt, textLen, t);
    }
    return t;
}

}  // namespace throughput
