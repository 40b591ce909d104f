// Temporary directories and whole-file reads and writes, for tests, benchmarks and the soak
// program alike.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Creates a fresh directory under /tmp; removes it (recursively) when destroyed.
class TempDir {
  public:
    // prefix: the start of the directory's name, e.g. "/tmp/brindleaf-soak-".
    explicit TempDir(const std::string& prefix = "/tmp/brindleaf-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Leaves the directory on disk at destruction (a run kept for inspection).
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

std::string readFile(const std::string& path);  // whole file as bytes; "" when missing
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::vector<std::string> listNames(const std::string& dir);  // sorted, without . and ..
std::string gunzipFile(const std::string& path);             // decompressed bytes; throws on error
// Removes a file or a directory with everything below it; a directory that forbids its owner
// to list it (a test's chmod 0) is opened up first. Symbolic links are removed, not followed.
void removeTree(const std::string& path);
// The lines of a text, each without its LF; a last line without one is a line too.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace testutil
