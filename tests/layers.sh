#!/usr/bin/env bash
# The house reads top-down: an include in src/ may only point to its own wing or to a wing
# below it, in this order from the bottom up:
#   core < journal < files < flow < reception < app
# e.g. src/files/LogRotator.h may include "journal/Journal.h", never "flow/Dispatcher.h".
# Prints each include that runs back up and fails if there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
rank() {
    case $1 in
        core) echo 0 ;; journal) echo 1 ;; files) echo 2 ;; flow) echo 3 ;;
        reception) echo 4 ;; app) echo 5 ;; *) echo 99 ;;
    esac
}
bad=0
while IFS=: read -r file _ include; do
    from=${file#src/}
    from=${from%%/*}
    to=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$include")
    if [ "$(rank "$from")" = 99 ] || [ "$(rank "$to")" = 99 ]; then
        echo "outside the wings: $file: $include"
        bad=1
    elif [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
        echo "runs back up: $file: $include"
        bad=1
    fi
done < <(grep -rn '^#include "' src)
[ "$bad" = 0 ] && echo "every include of src/ points to its own wing or below"
exit "$bad"
