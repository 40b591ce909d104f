/*
 * Exercises the single-file gzip archiver through a wrapper that hands it NUL-terminated copies of
 * the input and output paths. Each test checks the result code (1 for success, -1 for failure),
 * what reached stderr, the archive as decoded by zlib, and which names are left in the directory.
 * Looped cases reuse file names, so each case rewrites, removes or freshly creates what it depends
 * on before archiving. Failures are provoked with missing inputs, directories, links, FIFOs and a
 * small disk filled on purpose.
 */
#include "files/CompressUtil.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

namespace {

using testutil::fileExists;
using testutil::gunzipFile;
using testutil::readFile;
using testutil::writeFile;

// Copies each path into a buffer of its own with a trailing NUL, so the archiver gets terminated,
// writable strings; its return value is passed back unchanged.
int compress(const std::string& in, const std::string& out) {
    std::vector<char> inName(in.begin(), in.end()), outName(out.begin(), out.end());
    inName.push_back('\0');
    outName.push_back('\0');
    return CompressUtil::compress_one_file(inName.data(), outName.data());
}

// True when `bytes` is exactly one gzip member and nothing after it.
bool isSingleGzipMember(const std::string& bytes) {
    // Value-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream s{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // wrapper.
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return false;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    std::vector<Bytef> sink(65536);
    int rc;
    // Decoded bytes are thrown away by reusing the sink each round. inflate keeps returning Z_OK
    // while it makes progress, and stops with Z_STREAM_END at the end of the first member or with
    // an error if the input ends too early.
    do {
        s.next_out = sink.data();
        s.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&s, Z_NO_FLUSH);
    } while (rc == Z_OK);
    // Z_STREAM_END alone only shows that the first member ended. Any avail_in left over means more
    // bytes follow, such as a second member or stale data, and the input is rejected.
    bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole;
}

// A 32-bit xorshift generator with a fixed seed keeps the bytes the same on every run. Taking the
// low byte of each state gives data that barely compresses, so the archive is about as large as
// the input.
std::string pseudoRandomBytes(size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// lstat does not follow links, so a symlink to a regular file counts as a link and yields false.
bool isRegularFile(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Counts newline characters: a one-line report ending in "\n" gives 1, and a message with no
// trailing newline gives 0.
size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class CompressUtilTest : public testutil::TempDirTest {};

TEST_F(CompressUtilTest, ArchiveGunzipsToTheOriginalBytes) {
    std::string everyByte;
    for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
    struct Case {
        const char* name;
        std::string content;
    };
    // The binary case has an explicit length of 8 on its tail so the two embedded NULs survive,
    // which a plain C string would cut off.
    const Case cases[] = {
        {"binary", everyByte + std::string("\r\n\0\0tail", 8)},
        {"empty", ""},
        // Several 64 KiB reads and a partial one; random so the output outgrows the buffer too.
        {"larger than the buffer", pseudoRandomBytes(3 * 65536 + 17)},
        {"log lines",
         [] {
             // Five thousand nearly identical lines compress to far fewer bytes than they take up.
             std::string s;
             for (int i = 0; i < 5000; ++i)
                 s += "05-03-2008;14:07;192.168.0.5;<134>kernel: eth0 link up " +
                      std::to_string(i) + "\r\n";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir.file("log04032008.0.csv"), out = in + ".gz";
        writeFile(in, c.content);
        // Captures stderr so the test can show that a successful run prints nothing.
        testutil::StderrCapture err;
        ASSERT_EQ(compress(in, out), 1);
        EXPECT_EQ(err.take(), "");
        EXPECT_TRUE(isSingleGzipMember(readFile(out)));
        EXPECT_EQ(gunzipFile(out), c.content);
        EXPECT_EQ(readFile(in), c.content) << "the input is the caller's to remove";
        // After success, no file may remain under the temporary name beside the archive.
        EXPECT_FALSE(fileExists(out + ".tmp"));
    }
}

TEST_F(CompressUtilTest, ReplacesAnExistingArchiveAndAStaleTemporary) {
    std::string in = dir.file("log04032008.1.csv"), out = in + ".gz";
    writeFile(in, "new content\r\n");
    // Both planted files are longer than the new archive, so any bytes left behind past it would
    // show up as trailing data in isSingleGzipMember.
    writeFile(out, "old archive, much longer than the new one will be ........................");
    writeFile(out + ".tmp", "left over from an interrupted run ..........................");
    ASSERT_EQ(compress(in, out), 1);
    EXPECT_TRUE(isSingleGzipMember(readFile(out))) << "the stale bytes were truncated";
    EXPECT_EQ(gunzipFile(out), "new content\r\n");
    // Only the input and the new archive remain, so the stale temporary did not survive.
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"log04032008.1.csv", "log04032008.1.csv.gz"}));
}

TEST_F(CompressUtilTest, UnreadableInputFailsWithoutAnArchive) {
    struct Case {
        const char* name;
        bool makeDirectory;
        const char* error;
    };
    const Case cases[] = {
        {"missing", false, "No such file or directory"},
        {"a directory", true, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case means the listing below sees only this case's leftovers.
        testutil::TempDir d;
        std::string in = d.file("log04032008.0.csv"), out = in + ".gz";
        if (c.makeDirectory) {
            ASSERT_EQ(mkdir(in.c_str(), 0750), 0);
        }
        testutil::StderrCapture capture;
        EXPECT_EQ(compress(in, out), -1);
        std::string err = capture.take();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find("brindleaf: cannot archive " + in + ": " + c.error), std::string::npos)
            << err;
        // The missing case must leave the directory empty; the directory case must leave just the
        // planted directory, with no archive and no temporary.
        EXPECT_EQ(testutil::listNames(d.path()), c.makeDirectory
                                                     ? std::vector<std::string>{"log04032008.0.csv"}
                                                     : std::vector<std::string>{});
    }
}

TEST_F(CompressUtilTest, FailedWriteLeavesInputAndFinalNameAlone) {
    // The archive goes to a full disk of its own. Small (error seen at gzclose) and large
    // (error seen at gzwrite once the buffer fills).
    testutil::SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string contents[] = {"05-03-2008;14:07;10.0.0.7;short\r\n",
                                    pseudoRandomBytes(4 * 65536)};
    for (const auto& content : contents) {
        SCOPED_TRACE(content.size());
        testutil::TempDir d;
        // The input stays on the ordinary temporary directory and only the archive lives on the
        // small disk, so only writes to the archive can fail.
        std::string in = d.file("log04032008.0.csv"), out = disk.file("log04032008.0.csv.gz");
        writeFile(in, content);
        // The earlier archive is written before the disk is filled, so the test can show that it
        // survives the failed run byte for byte.
        writeFile(out, "previous archive");
        ASSERT_TRUE(disk.fill());
        testutil::StderrCapture capture;
        EXPECT_EQ(compress(in, out), -1);
        std::string err = capture.take();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find("brindleaf: cannot archive " + in + ": No space left on device"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(fileExists(out + ".tmp")) << "the incomplete archive is removed";
        ASSERT_TRUE(isRegularFile(out));
        EXPECT_EQ(readFile(out), "previous archive");
        EXPECT_EQ(readFile(in), content);
        // Frees the disk again so the next case can write its own earlier archive.
        disk.unfill();
    }
}

// Whoever may write in a log directory can plant links and FIFOs among yesterday's files and
// under the name of the temporary archive: archiving (as root) must neither copy and remove
// what a link names, nor truncate a file through a link, nor wait for a FIFO's writer.
TEST_F(CompressUtilTest, LinksAndFifosAreNeitherFollowedNorWaitedFor) {
    const std::string precious = dir.file("precious");
    writeFile(precious, "root's own bytes\n");
    const std::string in = dir.file("log04032008.0.csv"), out = in + ".gz";
    struct Case {
        const char* name;
        std::function<void()> plant;
        int result;
        const char* error;  // in the report, for a refused input
    } cases[] = {
        {"the input a link", [&] { ASSERT_EQ(symlink(precious.c_str(), in.c_str()), 0); }, -1,
         "Too many levels of symbolic links"},
        {"the input a FIFO", [&] { ASSERT_EQ(mkfifo(in.c_str(), 0600), 0); }, -1,
         "not a regular file"},
        {"the temporary archive a link",
         [&] {
             writeFile(in, "log line\r\n");
             ASSERT_EQ(symlink(precious.c_str(), (out + ".tmp").c_str()), 0);
         },
         1, ""},
        {"the temporary archive a FIFO",
         [&] {
             writeFile(in, "log line\r\n");
             ASSERT_EQ(mkfifo((out + ".tmp").c_str(), 0600), 0);
         },
         1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case planted but keeps the file that must never change.
        for (const std::string& name : testutil::listNames(dir.path()))
            if (name != "precious") testutil::removeTree(dir.file(name));
        // A failed ASSERT inside a plant lambda returns only from the lambda, not from the test.
        c.plant();
        testutil::StderrCapture capture;
        EXPECT_EQ(compress(in, out), c.result);
        const std::string err = capture.take();
        if (c.result == 1) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(gunzipFile(out), "log line\r\n");
            EXPECT_FALSE(fileExists(out + ".tmp"));
        } else {
            // The match is exact: one line, ending in a single newline.
            EXPECT_EQ(err, "brindleaf: cannot archive " + in + ": " + c.error + "\n");
            EXPECT_FALSE(fileExists(out));
            struct stat sb;
            EXPECT_EQ(lstat(in.c_str(), &sb), 0) << "the input stays";
        }
        // This is checked in every case: an unchanged file shows that nothing was copied and
        // removed through the input link and nothing was truncated through the temporary link.
        EXPECT_EQ(readFile(precious), "root's own bytes\n");
    }
}

TEST_F(CompressUtilTest, NewArchiveIsCreatedWithMode0640UnderTheUmask) {
    const struct {
        mode_t umask;
        mode_t expected;
    } cases[] = {{022, 0640}, {077, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        std::string in = dir.file("log04032008.0.csv"), out = in + ".gz";
        writeFile(in, "x\r\n");
        // The old archive is removed so the mode comes from creating the file and not from one
        // that already exists.
        unlink(out.c_str());
        // umask is process-wide. It is restored before the first assertion, which could otherwise
        // return early and leave it changed.
        mode_t saved = umask(c.umask);
        int rc = compress(in, out);
        umask(saved);
        ASSERT_EQ(rc, 1);
        struct stat sb;
        ASSERT_EQ(stat(out.c_str(), &sb), 0);
        // Masking with 07777 also keeps the setuid, setgid and sticky bits, so none of them may be
        // set.
        EXPECT_EQ(sb.st_mode & 07777, c.expected);
    }
}

}  // namespace
