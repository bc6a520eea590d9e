#!/usr/bin/env bash
# The start-up report: for each program, the median time per start and its
# ratios to the limit program and to the empty program started in the same
# rounds (greet_startup), then what is counted rather than timed: user-space
# instructions (callgrind), system calls (strace, execve and exit_group
# included), peak resident memory (GNU time, median of 21 runs) and file
# size. Every program is counted in the same small fixed environment, so
# that the counts repeat.
# usage: report.sh GREET_STARTUP LIMIT EMPTY NAME=PATH...
set -euo pipefail
startup=$1 limit=$2 empty=$3
programs=("${@:4}")
for tool in valgrind strace /usr/bin/time; do
    command -v "$tool" >/dev/null ||
        { echo "report.sh: $tool is missing (Debian packages valgrind, strace, time)" >&2; exit 1; }
done
# Started as ./NAME from its own folder: musl's start-up reads argv[0], and
# where the build lies must not change the count.
fixed() {  # fixed PATH COMMAND...: runs COMMAND... ./NAME in NAME's folder
    (cd "$(dirname "$1")" && env -i PATH=/usr/bin:/bin "${@:2}" "./$(basename "$1")")
}

echo "timing ${#programs[@]} programs, 10 rounds each (two minutes or so)..." >&2
# Debian's libbenchmark was built without NDEBUG and says so; that slows the
# harness, not the programs it starts.
declare -A micros vs_limit vs_empty
while IFS=, read -r name _ real _ _ _ _ _ _ _ ratio_empty ratio_limit; do
    name=${name//\"/} name=${name%%/*}
    micros[$name]=$real vs_empty[$name]=$ratio_empty vs_limit[$name]=$ratio_limit
done < <("$startup" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv "$limit" "$empty" \
    "${programs[@]}" 2>/dev/null | grep '_median"')

instructions() {
    fixed "$1" valgrind --tool=callgrind --callgrind-out-file=/dev/null 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}
syscalls() {  # every call the process makes, execve and exit_group included
    { fixed "$1" strace -qq -o /dev/fd/3 >/dev/null; } 3>&1 | grep -c '^[a-z0-9_]*('
}
peak_kib() {
    for _ in $(seq 21); do fixed "$1" /usr/bin/time -f %M 2>&1 >/dev/null; done |
        sort -n | sed -n 11p
}

printf '| %-18s | %12s | %8s | %8s | %12s | %12s | %8s | %9s |\n' program 'µs per start' \
    'vs limit' 'vs empty' instructions 'system calls' 'peak KiB' bytes
echo '|--------------------|-------------:|---------:|---------:|-------------:|-------------:|---------:|----------:|'
for program in "${programs[@]}"; do
    name=${program%%=*} path=${program#*=}
    printf '| %-18s | %12.0f | %8.2f | %8.2f | %12d | %12d | %8d | %9d |\n' "$name" \
        "${micros[$name]}" "${vs_limit[$name]}" "${vs_empty[$name]}" "$(instructions "$path")" \
        "$(syscalls "$path")" "$(peak_kib "$path")" "$(stat -L -c %s "$path")"
done
