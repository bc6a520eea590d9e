#!/usr/bin/env bash
# Cross builds for Debian's other architectures, as debhelper configures
# them, each built once and checked under qemu-user: its ELF hardening, and
# the line, a full device, a closed standard output and a full non-blocking
# pipe drained late. For the architectures of the suite (below, or every one
# named after --suite), the same build holds the tests, and the whole test
# suite runs under the emulator too, where greet is started through
# binfmt_misc registered in a user and mount namespace of this script's own
# (never machine-wide).
#
# With --deb, the Debian packages instead, as dpkg-buildpackage -a ARCH
# builds them, checked by tests/ci/deb.sh.
#
# usage: cross.sh [ARCH...]             every architecture when none is named
#        cross.sh --suite ARCH...       the suite for each architecture named
#        cross.sh --deb ARCH...
#        cross.sh --packages             the Debian packages it needs
#        cross.sh --architectures        the dpkg architectures musl-dev needs
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# Debian's name, the compiler's triplet, debhelper's CMAKE_SYSTEM_PROCESSOR,
# qemu's name, and the C libraries built (musl where Debian has musl-dev).
table="
arm64    aarch64-linux-gnu        aarch64 aarch64  musl,glibc
armhf    arm-linux-gnueabihf      armv7l  arm      musl,glibc
armel    arm-linux-gnueabi        armv7l  arm      musl,glibc
i386     i686-linux-gnu           i686    i386     musl,glibc
ppc64el  powerpc64le-linux-gnu    ppc64le ppc64le  musl,glibc
s390x    s390x-linux-gnu          s390x   s390x    musl,glibc
mips64el mips64el-linux-gnuabi64  mips64  mips64el musl,glibc
riscv64  riscv64-linux-gnu        riscv64 riscv64  glibc
"
# The architectures whose whole test suite runs under the emulator: 64-bit
# arm, 32-bit arm, 32-bit x86 and a big-endian one.
suite_default="arm64 armhf i386 s390x"

rows() { grep -v '^$' <<<"$table"; }

case "${1:-}" in
--packages)
    rows | while read -r _ triplet _; do
        echo "g++-$triplet"
    done
    rows | while read -r arch _ _ _ libcs; do
        [[ $libcs != *musl* ]] || echo "musl-dev:$arch"
    done
    echo qemu-user-static googletest binutils util-linux python3
    exit
    ;;
--architectures)
    rows | while read -r arch _ _ _ libcs; do
        [[ $libcs != *musl* ]] || echo "$arch"
    done
    exit
    ;;
esac

# Sets triplet, processor, qemu_name and libcs for the architecture.
target() {  # target ARCH
    local row
    row=$(rows | awk -v a="$1" '$1 == a') || true
    [ -n "$row" ] || { echo "unknown architecture $1" >&2; exit 2; }
    read -r _ triplet processor qemu_name libcs <<<"$row"
}
# The configuration of a cross build, as debhelper gives it.
cross_options() {  # cross_options LIBC: sets options
    options=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor"
        -DCMAKE_CXX_COMPILER="$triplet-g++" -DGREET_LIBC="$1")
}

suite=
deb=
if [ "${1:-}" = --suite ]; then
    suite=1
    shift
elif [ "${1:-}" = --deb ]; then
    deb=1
    shift
fi
wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
    mapfile -t wanted < <(rows | awk '{print $1}')
fi
with_suite() {  # with_suite ARCH: whether the suite runs for it
    [ -n "$suite" ] || [[ " $suite_default " == *" $1 "* ]]
}

work=${GREET_CROSS_DIR:-$source_dir/build-cross}
mkdir -p "$work"
failures=()

if [ -n "$deb" ]; then
    for arch in "${wanted[@]}"; do
        target "$arch"
        build=$work/$arch-deb
        printf '\n---- %s ----\n' "$arch: dpkg-buildpackage -a $arch"
        cross_options musl
        cmake -S "$source_dir" -B "$build" --fresh "${options[@]}" -DBUILD_TESTING=OFF >"$build.log"
        cmake --build "$build" --target deb >>"$build.log" 2>&1 || { tail -20 "$build.log"; exit 1; }
        "$source_dir"/tests/ci/deb.sh "$build"/deb
    done
    exit
fi

# The four behaviours of one build, run by the emulator directly.
behaviours() {  # behaviours EMULATOR GREET
    local emulator=$1 greet=$2 out err status
    out=$("$emulator" "$greet" | od -An -c | tr -s ' ')
    [ "$out" = " H e l l o , W o r l d ! \n" ] || { echo "the line: got$out"; return 1; }
    err=$("$emulator" "$greet" 2>&1 >/dev/full) && status=0 || status=$?
    [ "$status:$err" = "1:greet: write error: No space left on device" ] ||
        { echo ">/dev/full: status $status, $err"; return 1; }
    err=$("$emulator" "$greet" 2>&1 >&-) && status=0 || status=$?
    [ "$status:$err" = "1:greet: write error: Bad file descriptor" ] ||
        { echo ">&-: status $status, $err"; return 1; }
    # A pipe of one page, filled and made non-blocking, drained half a
    # second after greet has started.
    out=$(python3 - "$emulator" "$greet" <<'EOF'
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
filled = 0
try:
    while True:
        filled += os.write(w, b"f" * 4096)
except BlockingIOError:
    pass
greet = subprocess.Popen(sys.argv[1:], stdout=w)
os.close(w)
time.sleep(0.5)
data = b""
while chunk := os.read(r, 65536):
    data += chunk
sys.stdout.write("%d %s %r" % (greet.wait(), data[:filled] == b"f" * filled, data[filled:]))
EOF
    )
    [ "$out" = "0 True b'Hello, World!\\n'" ] || { echo "full non-blocking pipe: $out"; return 1; }
}

# Runs ctest with binfmt_misc registered for the target, in a user and mount
# namespace where this process is root.
suite_in_namespace() {  # suite_in_namespace BUILD INTERPRETER FLAGS
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    unshare --user --map-root-user --mount bash -euo pipefail -c '
        build=$1 interpreter=$2 flags=$3
        mount -t binfmt_misc none /proc/sys/fs/binfmt_misc
        # The ELF header of an executable of the target: its class, byte
        # order and machine, from greet itself.
        magic=$(od -An -tx1 -N20 "$build/greet" | tr -d " \n")
        mask=ffffffffffffff00fffffffffffffffffeffffff
        to_escapes() { sed "s/../\\\\x&/g" <<<"$1"; }
        echo ":greet-target:M::$(to_escapes "$magic"):$(to_escapes "$mask"):$interpreter:$flags" \
            >/proc/sys/fs/binfmt_misc/register
        ctest --test-dir "$build" --output-on-failure --no-tests=error
    ' suite "$@"
}

for arch in "${wanted[@]}"; do
    target "$arch"
    qemu=/usr/bin/qemu-$qemu_name-static
    for libc in ${libcs//,/ }; do
        name=$arch-$libc
        build=$work/$name
        printf '\n---- %s ----\n' "$name"
        cross_options "$libc"
        run_suite=
        if with_suite "$arch"; then run_suite=1; fi
        if [ -n "$run_suite" ]; then
            # The test program is linked static under an emulator
            # (tests/CMakeLists.txt), so it needs no library prefix.
            options+=(-DGREET_REQUIRE_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu")
        else
            options+=(-DBUILD_TESTING=OFF)
        fi
        if ! { cmake -S "$source_dir" -B "$build" --fresh "${options[@]}" >"$build.log" &&
               cmake --build "$build" >>"$build.log"; }; then
            tail -20 "$build.log"
            failures+=("$name: build")
            continue
        fi
        grep '^-- greet:' "$build.log" || true
        static=$([ "$libc" = musl ] && echo 1 || echo 0)
        fortified=$([ "$libc" = glibc ] && echo 1 || echo 0)
        if report=$("$source_dir/tests/elf_check.sh" "$build/greet" \
                "$build/CMakeFiles/greet.dir/src/main.cpp.o" "$libc" "$static" "$fortified"); then
            echo "elf_check: every check ok"
        else
            echo "$report"
            failures+=("$name: elf_check")
        fi
        if QEMU_LD_PREFIX=/usr/$triplet behaviours "$qemu" "$build/greet"; then
            echo "under $qemu_name: the line, >/dev/full, >&-, a full non-blocking pipe: ok"
        else
            failures+=("$name: behaviours")
        fi
        if [ -z "$run_suite" ]; then
            continue
        elif [ "$libc" = musl ]; then
            # Opened once, when registered (F), so that greet starts under
            # the emulator in an empty root too.
            suite_in_namespace "$build" "$qemu" F || failures+=("$name: test suite")
        else
            # The dynamically linked build is started with the tests' own
            # environment, where QEMU_LD_PREFIX cannot be: its interpreter
            # gives the emulator the cross toolchain's libraries instead.
            printf '#!/bin/sh\nexec %s -L /usr/%s "$@"\n' "$qemu" "$triplet" >"$build/emulator"
            chmod +x "$build/emulator"
            suite_in_namespace "$build" "$build/emulator" "" || failures+=("$name: test suite")
        fi
    done
done

if [ ${#failures[@]} -gt 0 ]; then
    printf '\nFAILED: %s\n' "${failures[@]}"
    exit 1
fi
echo "all cross builds passed"
