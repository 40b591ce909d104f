// gzip copies of finished log files.
#pragma once

#include <string>
#include <system_error>

class CompressUtil {
  public:
    // Writes a gzip copy of `infilename` to `outfilename` (replacing it). Returns 1 when
    // the archive is complete under its final name, -1 otherwise; on -1 no file of the
    // final name was made and the input is untouched, and one line on standard error says
    // which file failed and why.
    static int compress_one_file(char* infilename, char* outfilename);

    // The same without the report: the error of the step that failed, none when the archive
    // is complete. The archive is written as outfilename + ".tmp" and renamed when complete.
    static std::error_code compressFile(const std::string& infilename,
                                        const std::string& outfilename);
};

// Failures of zlib that carry no errno ("compression failed", "out of memory").
const std::error_category& zlibCategory();
