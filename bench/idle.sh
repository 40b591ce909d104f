#!/usr/bin/env bash
# What the server costs while nothing arrives: starts it on a loopback port with an empty
# output directory, lets it settle, then counts over a window (30 s by default) how often each
# of its threads woke up (context switches) and how much CPU it used (from schedstat, in ns).
#
#   bash bench/idle.sh                        # builds build/release, 30 s window
#   bash bench/idle.sh --seconds 10 --binary path/to/brindleaf [-- extra server args]
#   bash bench/idle.sh --config FILE          # FILE as the server's config.xml (-p, -od win)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
binary=""
config=""
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --binary) binary=$2; shift 2 ;;
        --config) config=$(realpath "$2"); shift 2 ;;
        --) shift; extra=("$@"); break ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) echo "idle.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$binary" ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/release --target brindleaf >/dev/null
    binary=build/release/brindleaf
fi
binary=$(realpath "$binary")

work=$(mktemp -d /tmp/brindleaf-idle-XXXXXX)
port=$((30000 + $$ % 10000))
if [ -n "$config" ]; then cp "$config" "$work/config.xml"; fi
(cd "$work" && exec "$binary" -p "$port" -od logs "${extra[@]}" >out.txt 2>err.txt) &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle.sh: the server ended at once:" >&2
    cat "$work/err.txt" >&2
    exit 1
fi

# tid -> "name switches cpu_ns"
snapshot() {
    for t in /proc/"$pid"/task/*; do
        local tid=${t##*/} name sw cpu
        name=$(cat "$t/comm" 2>/dev/null) || continue
        sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null) || continue
        cpu=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
        echo "$tid $name $sw $cpu"
    done
}

before=$(snapshot)
sleep "$seconds"
after=$(snapshot)

echo "idle for $seconds s: $binary (pid $pid)"
printf '%-8s %-16s %12s %10s\n' tid thread "wakeups/s" "CPU %"
join <(sort <<<"$before") <(sort <<<"$after") | awk -v s="$seconds" '
    { w = ($6 - $3) / s; c = ($7 - $4) / (s * 1e9) * 100;
      printf "%-8s %-16s %12.2f %10.4f\n", $1, $2, w, c; tw += w; tc += c }
    END { printf "%-8s %-16s %12.2f %10.4f\n", "all", "", tw, tc }'
