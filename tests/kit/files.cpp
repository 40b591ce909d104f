/*
 * Test helpers over POSIX calls and zlib: a uniquely named directory made with mkdtemp and deleted
 * with everything below it on destruction unless keep() was called, whole-file binary reads and
 * writes, sorted directory listings, gzip decompression and LF splitting. removeTree and listNames
 * work together, since removeTree recurses over the names listNames returns.
 */
#include "kit/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    // mkdtemp rewrites the six trailing X's in place, so it needs the string's own writable
    // buffer; on failure the constructor throws and no directory is left to remove.
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // removeTree reports nothing, so a failed deletion passes silently.
    if (!keep_) removeTree(path_);
}

void removeTree(const std::string& path) {
    struct stat sb;
    // lstat rather than stat, so a symbolic link is unlinked as itself and never followed; a path
    // that is already gone returns quietly.
    if (lstat(path.c_str(), &sb) != 0) return;
    if (S_ISDIR(sb.st_mode)) {
        // Opening the mode up first lets a directory a test made unreadable be listed and emptied;
        // rmdir only succeeds once every child below it is gone.
        chmod(path.c_str(), 0700);
        for (const std::string& name : listNames(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives "", the same result as an empty file.
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A file that cannot be opened is not reported; the write simply has no effect.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // Sorting makes the result independent of readdir's order; a directory that cannot be opened
    // gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string gunzipFile(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) throw std::runtime_error("gzopen failed: " + path);
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int errnum = 0;
    const char* msg = gzerror(gz, &errnum);
    // The message is copied before gzclose, because the text gzerror returns belongs to the
    // handle.
    std::string error = (n < 0 || errnum < 0) ? std::string(msg ? msg : "gzread failed") : "";
    gzclose(gz);
    if (!error.empty()) throw std::runtime_error(error + ": " + path);
    return out;
}

// For example, "a\nb" gives {"a","b"}, "a\n" gives {"a"} with no empty last line, "a\n\nb" gives
// {"a","","b"}, and "" gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace testutil
