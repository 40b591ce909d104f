# The test kit: helpers that the tests, the benchmarks and the soak program share. It does not
# depend on GoogleTest; kit/fixtures.h, the GoogleTest fixtures, is header-only.
add_library(brindleaf_testkit STATIC
    tests/kit/files.cpp
    tests/kit/disk.cpp
    tests/kit/scoped.cpp
    tests/kit/clock.cpp
    tests/kit/procfs.cpp
    tests/kit/logs.cpp
    tests/kit/oracle.cpp
    tests/kit/cutrun.cpp
    tests/kit/server.cpp
)
target_include_directories(brindleaf_testkit PUBLIC tests)
target_link_libraries(brindleaf_testkit PUBLIC brindleaf_core ZLIB::ZLIB)
# binaryPath(): the server of this build, unless $BRINDLEAF_BINARY names another.
target_compile_definitions(brindleaf_testkit PRIVATE BRINDLEAF_BINARY="$<TARGET_FILE:brindleaf>")
