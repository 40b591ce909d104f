#!/usr/bin/env bash
# A flood beside quiet senders on a small disk: one sender at 40,000 datagrams of 1 KB a second
# and three at 100 a second into a 64 MB tmpfs, with directory_day_mb 8 and without limits; then
# the flooder's files removed by hand, a SIGKILL and a new start. Prints the table of what each
# sender kept, what was dropped, the peak RSS and the journal's lines.
#
#   bash bench/flood.sh [options]
#
# builds a RelWithDebInfo tree in build/bench (no tests) and runs build/bench/flood_bench with
# the options given, for example:
#
#   bash bench/flood.sh                          # both runs, 20 s of flood each
#   bash bench/flood.sh --seconds 5 --after 5    # shorter
#   bash bench/flood.sh --help                   # every option
#
# Loopback only (senders 127.0.0.2, 127.0.0.3, ... and 127.0.0.9 to 127.0.0.1), every run
# bounded in time. Run it as root: it mounts (and unmounts) a tmpfs of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-program.sh build/bench flood_bench
exec build/bench/flood_bench "$@"
