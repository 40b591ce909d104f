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

// One line without its CR LF: "DD-MM-YYYY;HH:MM;<ip>;<text>". False when it is not a line of
// this sender; seq is set on success.
bool parseLine(std::string_view line, std::string_view ip, unsigned sender, size_t textLen,
               uint64_t& seq) {
    if (line.size() < 17 || !digits(line, 0, 2) || line[2] != '-' || !digits(line, 3, 2) ||
        line[5] != '-' || !digits(line, 6, 4) || line[10] != ';' || !digits(line, 11, 2) ||
        line[13] != ':' || !digits(line, 14, 2) || line[16] != ';')
        return false;
    std::string_view rest = line.substr(17);
    if (rest.size() <= ip.size() || rest.compare(0, ip.size(), ip) != 0 || rest[ip.size()] != ';')
        return false;
    std::string_view text = rest.substr(ip.size() + 1);
    if (text.size() != textLen) return false;
    constexpr std::string_view kHead = "<13>bench s=";
    if (text.compare(0, kHead.size(), kHead) != 0) return false;
    size_t p = kHead.size();
    uint64_t s = 0;
    size_t start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - start < 6)
        s = s * 10 + static_cast<uint64_t>(text[p++] - '0');
    if (p == start || s != sender) return false;
    constexpr std::string_view kSeq = " seq=";
    if (text.size() < p + kSeq.size() + 11 || text.compare(p, kSeq.size(), kSeq) != 0) return false;
    p += kSeq.size();
    if (!digits(text, p, 10) || text[p + 10] != ' ') return false;
    seq = 0;
    for (size_t i = p; i < p + 10; ++i) seq = seq * 10 + static_cast<uint64_t>(text[i] - '0');
    for (size_t i = p + 11; i < text.size(); ++i)
        if (text[i] != 'x') return false;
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

void tallyLine(std::string_view line, std::string_view ip, int sender, size_t textLen, Tally& t) {
    ++t.lines;
    if (sender < 0) {
        ++t.malformed;
        sampleMalformed(line, ip, t);
        return;
    }
    SenderTally& st = t.senders[static_cast<size_t>(sender)];
    uint64_t seq = 0;
    if (line.empty() || line.back() != '\r' ||
        !parseLine(line.substr(0, line.size() - 1), ip, static_cast<unsigned>(sender), textLen,
                   seq) ||
        seq >= st.sent) {
        ++st.malformed;
        sampleMalformed(line, ip, t);
        return;
    }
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

// Reads one sender directory: files by date then number, concatenated, split at LF (a cut may
// fall anywhere, even between CR and LF).
void readSenderDir(const std::string& dir, const std::string& ip, int sender, size_t textLen,
                   Tally& t) {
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
                    tallyLine(pending, ip, sender, textLen, t);
                    pending.clear();
                } else {
                    tallyLine(data.substr(pos, lf - pos), ip, sender, textLen, t);
                }
                pos = lf + 1;
            }
        }
        gzclose(gz);
    }
    if (!pending.empty()) {
        t.notes.push_back("unterminated last line in " + dir);
        tallyLine(pending, ip, sender, textLen, t);  // no CR LF: counted malformed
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
        int sender = -1;
        if (inet_pton(AF_INET, n.c_str(), &a) == 1) {
            uint32_t v = ntohl(a.s_addr);
            if (v >= kFirstSender && v - kFirstSender < opt.senders)
                sender = static_cast<int>(v - kFirstSender);
        }
        if (sender < 0) t.notes.push_back("directory of no sender: " + path);
        readSenderDir(path, n, sender, textLen, t);
    }
    return t;
}

}  // namespace throughput
