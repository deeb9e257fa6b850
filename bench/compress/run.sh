#!/usr/bin/env bash
# The first compressed copy of a file beside `pigz -p1 -6` (same level, one
# thread), both pinned to the same core, on two data sets of equal size:
# random bytes (incompressible) and CSV-like text.
#
#   bash bench/compress/run.sh [ROUNDS]
#
# Each round runs, per data set and in an order that alternates from round
# to round, pigz, the service's copy build (compress_bench copy: read,
# deflate, write, put on disk, rename), the deflate pump alone
# (compress_bench pump) and the pump reading and writing in 256 KiB pieces
# (compress_bench gathered). Printed: min and median wall and CPU seconds
# of each, and the ratios of pigz's time to the copy's (1 means as fast as
# pigz; above 1 faster).
#
# Environment: BUILD_DIR (default build), BENCH_CPU (default 6), BENCH_MIB
# (default 256), BENCH_DIR (where the data sets and outputs go; default a
# folder under /tmp that is kept for later runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-5}
cpu=${BENCH_CPU:-6}
mib=${BENCH_MIB:-256}
dir=${BENCH_DIR:-/tmp/zelsv-bench-compress}

command -v pigz >/dev/null || { echo "pigz not found (apt-get install pigz)"; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j3 compress_bench >/dev/null
bench=$build/bench/compress_bench

mkdir -p "$dir"
bytes=$((mib << 20))
random=$dir/random-$mib.dat
csv=$dir/csv-$mib.dat
[ -f "$random" ] || head -c "$bytes" /dev/urandom > "$random"
# Rows of a point layer: id, longitude, latitude, a name, a date, a value and
# a kind; a fixed seed makes the same file each time.
[ -f "$csv" ] || awk -v total="$bytes" 'BEGIN {
    srand(25); n = 0
    while (n < total) {
        l = sprintf("%d,%.6f,%.6f,site-%05d,2024-%02d-%02d,%.2f,%s\n", NR++, 135 + rand() * 5, 34 + rand() * 3,
                    int(rand() * 20000), 1 + int(rand() * 12), 1 + int(rand() * 28), rand() * 1000,
                    rand() < 0.5 ? "road" : "river")
        printf "%s", l; n += length(l)
    } }' | head -c "$bytes" > "$csv"

results=$dir/results.txt
: > "$results"

# One timed run: "<tool> <set> <wall> <cpu>" into the results.
run_pigz() {
    local set=$1 file=$2 t
    t=$( { /usr/bin/time -f "%e %U %S" taskset -c "$cpu" pigz -p1 -6 -c "$file" > "$dir/out.gz"; } 2>&1 | tail -1)
    read -r wall user sys <<< "$t"
    echo "pigz $set $wall $(echo "$user + $sys" | bc -l)" >> "$results"
}
run_own() {
    local tool=$1 set=$2 file=$3 line
    rm -f "$dir/out.$tool"
    line=$(taskset -c "$cpu" "$bench" "$tool" "$file" "$dir/out.$tool")
    wall=${line#wall=}; wall=${wall%% *}
    c=${line#*cpu=}; c=${c%% *}
    echo "$tool $set $wall $c" >> "$results"
}

for ((r = 1; r <= rounds; r++)); do
    for set in random csv; do
        file=$random
        [ "$set" = csv ] && file=$csv
        if ((r % 2)); then
            run_pigz "$set" "$file"; run_own copy "$set" "$file"; run_own pump "$set" "$file"
            run_own gathered "$set" "$file"
        else
            run_own gathered "$set" "$file"; run_own pump "$set" "$file"; run_own copy "$set" "$file"
            run_pigz "$set" "$file"
        fi
    done
    echo "round $r of $rounds done" >&2
done
rm -f "$dir/out.gz" "$dir/out.copy" "$dir/out.pump" "$dir/out.gathered"

# min and median of a column (3 wall, 4 cpu) of one tool and set.
stat() {
    awk -v t="$1" -v s="$2" -v c="$3" '$1 == t && $2 == s { print $c }' "$results" | sort -g |
        awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}

echo "compression of ${mib} MiB on CPU $cpu, $rounds rounds (seconds: min / median)"
printf "%-8s %-6s %17s %17s\n" set tool wall cpu
for set in random csv; do
    for tool in pigz copy pump gathered; do
        read -r wmin wmed <<< "$(stat "$tool" "$set" 3)"
        read -r cmin cmed <<< "$(stat "$tool" "$set" 4)"
        printf "%-8s %-6s %8s / %-8s %8s / %-8s\n" "$set" "$tool" "$wmin" "$wmed" "$cmin" "$cmed"
    done
    read -r _ pw <<< "$(stat pigz "$set" 3)"
    read -r _ cw <<< "$(stat copy "$set" 3)"
    read -r _ pc <<< "$(stat pigz "$set" 4)"
    read -r _ cc <<< "$(stat copy "$set" 4)"
    printf "%-8s copy against pigz (medians): wall %.2fx, cpu %.2fx\n" "$set" \
        "$(echo "$pw / $cw" | bc -l)" "$(echo "$pc / $cc" | bc -l)"
done
