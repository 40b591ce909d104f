#!/usr/bin/env bash
# Builds a program that runs the real server (a benchmark, the soak run) together with the
# server, in a RelWithDebInfo tree without the tests, warnings as errors; installs what is
# missing first. JOBS sets the build's parallel jobs (default 2).
#   bash scripts/build-program.sh build/bench throughput_bench
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: bash scripts/build-program.sh TREE TARGET" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEAF_TESTS=OFF \
    -DBRINDLEAF_WERROR=ON >/dev/null
cmake --build "$1" -j "${JOBS:-2}" --target brindleaf "$2" >/dev/null
