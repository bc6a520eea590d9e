#!/usr/bin/env bash
# What a start costs, counted rather than timed: user-space instructions
# (callgrind), system calls (strace), peak resident memory (GNU time, median
# of 21 runs) and file size, for greet and its references.
# usage: counts.sh GREET EMPTY TEXTBOOK
set -euo pipefail
for tool in valgrind strace /usr/bin/time; do
    command -v "$tool" >/dev/null ||
        { echo "counts.sh: $tool is missing (Debian packages valgrind, strace, time)" >&2; exit 1; }
done

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}
syscalls() {
    { strace -f -c -o /dev/fd/3 "$1" >/dev/null; } 3>&1 | awk '$NF == "total" { print $4 }'
}
peak_kib() {
    for _ in $(seq 21); do /usr/bin/time -f %M "$1" 2>&1 >/dev/null; done | sort -n | sed -n 11p
}

declare -A name=([$1]=greet [$2]=empty [$3]=textbook [/usr/bin/true]=true)
declare -A instructions syscalls
for program in "${!name[@]}"; do
    instructions[$program]=$(instructions "$program")
    syscalls[$program]=$(syscalls "$program")
done
printf '%-9s %13s %9s %9s %6s %9s %10s\n' \
    program instructions vs_empty syscalls +empty peak_KiB size_bytes
for program in "$1" "$2" "$3" /usr/bin/true; do
    i=${instructions[$program]} s=${syscalls[$program]}
    printf '%-9s %13d %9.3f %9d %+6d %9d %10d\n' "${name[$program]}" "$i" \
        "$(awk "BEGIN { print $i / ${instructions[$2]} }")" "$s" $((s - ${syscalls[$2]})) \
        "$(peak_kib "$program")" "$(stat -L -c %s "$program")"
done
