#!/usr/bin/env bash
# Builds and runs every test: a warning-free build, then the Debian package and its checks,
# then AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer, then each fuzz target for a few seconds over its seed corpus.
#
# The tests spend most of their time waiting (for servers, sockets and clocks), so the builds
# after the first go on behind them, one after another at the lowest priority, and each build's
# tests start as soon as it is there. Every step's output is shown when the step is reached,
# in the order above; a failing step ends the run with its output.
#   TEST_JOBS=2 bash scripts/test.sh     # fewer tests at once (default: twice the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
TEST_JOBS=${TEST_JOBS:-$((jobs * 2))}
steps=build/test-steps
rm -rf "$steps"
mkdir -p "$steps"

# Each build links with lld, in a fraction of the default linker's time for some eighty test
# programs, and keeps only the debug information its reports use: the release build none (the
# package strips it anyway), the sanitizer builds the line tables their reports name lines by.
build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DBRINDLEAF_WERROR=ON -DBRINDLEAF_UNITY=ON \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# AddressSanitizer + UndefinedBehaviorSanitizer builds with clang, in about 60 % of g++'s time.
# ThreadSanitizer stays with g++: clang 14's static runtime does not start under a preloaded
# library (the faked clock), and its shared one does not start on this machine's kernel.
asan_build() {
    CC=clang CXX=clang++ build build/asan -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
        -DBRINDLEAF_SANITIZE=address,undefined -DBRINDLEAF_BENCH=OFF
}
tsan_build() {
    build build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
        -DBRINDLEAF_SANITIZE=thread -DBRINDLEAF_BENCH=OFF -DBRINDLEAF_TESTS_THREADED_ONLY=ON
}
fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DBRINDLEAF_FUZZ=ON -DBRINDLEAF_TESTS=OFF \
        -DBRINDLEAF_BENCH=OFF -DBRINDLEAF_UNITY=ON >/dev/null
    cmake --build build/fuzz -j "$jobs"
}
# The builds after the first, one after another at the lowest priority: each leaves its output
# in NAME.log, then NAME.ok or NAME.failed.
later_builds() {
    renice -n 19 -p "$BASHPID" >/dev/null
    local name
    for name in asan tsan fuzz; do
        [ "$name" != fuzz ] || [ -f fuzz/fuzz.cmake ] || continue
        if "${name}_build" >"$steps/$name.log" 2>&1; then
            touch "$steps/$name.ok"
        else
            touch "$steps/$name.failed"
        fi
    done
}
# A step's heading, with the time since the start (the whole run should stay within 6 minutes on
# a 2-core machine).
step() { echo "== $* (${SECONDS} s in)"; }
# Waits for a build of later_builds and shows its output; a failed one ends the run.
await() {
    while [ ! -e "$steps/$1.ok" ] && [ ! -e "$steps/$1.failed" ]; do sleep 1; done
    cat "$steps/$1.log"
    if [ -e "$steps/$1.failed" ]; then
        echo "== the $1 build failed" >&2
        exit 1
    fi
}

# In a process group of their own, so that an early end takes the compilers with them.
set -m
later_builds &
builds=$!
set +m
trap 'kill -- -$builds 2>/dev/null || true' EXIT

step "build and test (warnings are errors)"
build build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DBRINDLEAF_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr
ctest --test-dir build/release --output-on-failure -j "$TEST_JOBS"

step "Debian package: file list, unit, man pages, dpkg in a sandbox"
JOBS=$jobs bash scripts/package-check.sh build/release

step "AddressSanitizer + UndefinedBehaviorSanitizer"
await asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$TEST_JOBS"

step "ThreadSanitizer (threaded tests)"
await tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "$TEST_JOBS" -L threaded

if [ -f fuzz/fuzz.cmake ]; then
    step "fuzz targets, ${FUZZ_SECONDS}s each"
    await fuzz
    bash fuzz/run.sh build/fuzz "$FUZZ_SECONDS"
fi
step "all tests passed"
