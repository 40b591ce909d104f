// The frame of the Google Benchmark programs: the library's own options, plus one whole-number
// option of the program's ("--cut-kib=256").
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace benchutil {

// Initialises the library, takes "--<option>=N" out of the arguments into *value (left as it
// is when absent), has `registerAll` register the benchmarks and runs them. Exit status 2, with
// `usage` on standard error, for an argument neither knows or a value below 1.
inline int runBenchmarks(int argc, char** argv, const std::string& option, long* value,
                         const char* usage, const std::function<void()>& registerAll) {
    benchmark::Initialize(&argc, argv);
    const std::string prefix = "--" + option + "=";
    for (int i = 1; i < argc; ++i) {
        if (prefix.compare(0, prefix.size(), argv[i], 0, prefix.size()) == 0 &&
            std::string(argv[i]).size() > prefix.size()) {
            *value = std::atol(argv[i] + prefix.size());
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            --i;
        }
    }
    if (*value < 1 || benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchutil
