#!/usr/bin/env bash
# Midnight under load: the roll-over that archives the day before while 200,000 messages a
# second keep coming, with and without a day of files (20 x 50 MiB) to archive.
#
#   bash bench/midnight.sh [options]
#
# builds a RelWithDebInfo tree in build/bench (no tests) and runs build/bench/midnight_bench
# with the options given, for example:
#
#   bash bench/midnight.sh                             # both runs, the full night (a few minutes)
#   bash bench/midnight.sh --senders 4 --megabytes 10 --rate 20k --after 10   # under a minute
#   bash bench/midnight.sh --binary /path/to/another/brindleaf
#   bash bench/midnight.sh --help                      # every option
#
# Loopback only (senders 127.0.0.2, 127.0.0.3, ... to 127.0.0.1), every run bounded in time.
# The server's clock is moved with libfaketime. Run it as root so that the server's threads
# get the priority they ask for. Other work on the machine skews the figures: the table shows
# the load average before each run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-program.sh build/bench midnight_bench
exec build/bench/midnight_bench "$@"
