#!/usr/bin/env bash
# Builds the Debian package: build/package/brindleaf_<version>_<arch>.deb
#
#   bash scripts/package.sh                 # in a build of its own, build/package
#   bash scripts/package.sh build/release   # from a release build already made (-O2)
#
# A release build installed under /usr (the server in /usr/sbin, the unit in
# /usr/lib/systemd/system), stripped, packed by CPack with the maintainer scripts of
# packaging/debian (system user and group brindleaf, /var/log/brindleaf, /etc/brindleaf).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build/package}
if [ $# -ge 1 ]; then
    # A release build of the tree already made (the test command's): only its install prefix
    # is set, which compiles nothing again.
    cmake -S . -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
else
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DBRINDLEAF_WERROR=ON -DBRINDLEAF_TESTS=OFF -DBRINDLEAF_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-2}" --target brindleaf man_pages
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/brindleaf_*.deb
