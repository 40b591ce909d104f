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
    tests/kit/netns.cpp
    tests/kit/tls.cpp
    tests/kit/notify.cpp
    tests/kit/load.cpp
    tests/kit/relp.cpp
    tests/kit/pieces.cpp
    tests/kit/hostnames.cpp
)
target_include_directories(brindleaf_testkit PUBLIC tests)
if(BRINDLEAF_UNITY)
    set_target_properties(brindleaf_testkit PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endif()
target_link_libraries(brindleaf_testkit PUBLIC brindleaf_core ZLIB::ZLIB)
# binaryPath(): the server of this build, unless $BRINDLEAF_BINARY names another.
target_compile_definitions(brindleaf_testkit PRIVATE BRINDLEAF_BINARY="$<TARGET_FILE:brindleaf>")

# Preloaded into a server under test to move its steady clock (see tests/kit/steady_shift.c).
# Plain C without the sanitizers: it sits below whatever runtime the server carries.
add_library(brindleaf_steadyshift SHARED tests/kit/steady_shift.c)
target_compile_options(brindleaf_steadyshift PRIVATE -fno-sanitize=all)
target_link_options(brindleaf_steadyshift PRIVATE -fno-sanitize=all)
target_link_libraries(brindleaf_steadyshift PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(brindleaf_testkit brindleaf_steadyshift)
target_compile_definitions(brindleaf_testkit PRIVATE
    BRINDLEAF_STEADY_SHIFT="$<TARGET_FILE:brindleaf_steadyshift>")
