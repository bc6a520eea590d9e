#!/usr/bin/env bash
# Cross builds for the other architectures of the Debian release at hand
# (its Release file's, as apt has it), as debhelper configures them: against
# musl where the release has musl-dev for the architecture, and glibc where
# it has the cross compiler g++-TRIPLET. Each is built once and checked under
# the release's qemu-user emulator that runs it: its ELF hardening, and the
# line, a full device, a closed standard output and a full non-blocking pipe
# drained late. For the builds of the suite (BUILDS: ARCH or ARCH-LIBC, comma
# separated; by default those named below) the tests are built too, and the
# whole test suite runs under that emulator, where greet is started through
# binfmt_misc registered in a user and mount namespace of this script's own
# (never machine-wide), or in the one it runs in as root (in a chroot, where
# no user namespace may be made, its caller makes one first).
#
# With --deb, the Debian packages instead, as dpkg-buildpackage -a ARCH
# builds them, checked by tests/ci/deb.sh.
#
# usage: cross.sh [--suite BUILDS] [ARCH...]  every architecture when none is named
#        cross.sh --deb ARCH...
#        cross.sh --packages              the Debian packages it needs
#        cross.sh --architectures         the architectures, which dpkg must know
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# The suite's builds unless named: 64-bit arm, 32-bit arm, 32-bit x86 and a
# big-endian one.
suite=arm64,armhf,i386,s390x

# The release's architectures but this machine's own.
architectures() {
    sed -n 's/^Architectures: //p' /var/lib/apt/lists/*_InRelease | tr ' ' '\n' |
        grep -vx -e all -e "$(dpkg --print-architecture)" | sort -u
}
triplet_of() {  # triplet_of ARCH
    dpkg-architecture -a "$1" -qDEB_HOST_GNU_TYPE 2>/dev/null
}
mapfile -t release_architectures < <(architectures)
[ ${#release_architectures[@]} -gt 0 ] ||
    { echo "apt knows no release's architectures: apt-get update first" >&2; exit 2; }
if [ "${1:-}" = --architectures ]; then
    printf '%s\n' "${release_architectures[@]}"
    exit
fi
# Which of the packages these builds may use the release has, asked of apt
# once: the cross compilers, musl-dev for each architecture, and
# qemu-user-static, whose emulators newer releases have in qemu-user.
asked=(qemu-user-static)
for arch in "${release_architectures[@]}"; do
    asked+=("g++-$(triplet_of "$arch")" "musl-dev:$arch")
done
has=$(apt-cache policy "${asked[@]}" 2>/dev/null |
    awk '/^[^ ]/ { name = $1 } /^  Candidate: [^(]/ { print substr(name, 1, length(name) - 1) }')
available() {  # available PACKAGE: whether the release has it
    grep -qx -- "$1" <<<"$has"
}
qemu_package="qemu-user"
if available qemu-user-static; then qemu_package="qemu-user-static"; fi

case "${1:-}" in
--packages)
    for arch in "${release_architectures[@]}"; do
        triplet=$(triplet_of "$arch")
        if available "g++-$triplet"; then echo "g++-$triplet"; fi
        if available "musl-dev:$arch"; then echo "musl-dev:$arch"; fi
    done
    echo "$qemu_package" googletest binutils util-linux python3 debhelper
    exit
    ;;
esac

# Sets triplet, processor (debhelper's CMAKE_SYSTEM_PROCESSOR) and libcs.
target() {  # target ARCH
    [[ " ${release_architectures[*]} " == *" $1 "* ]] ||
        { echo "$1 is no architecture of this release" >&2; exit 2; }
    foreign=$(dpkg --print-foreign-architectures)
    grep -qx -- "$1" <<<"$foreign" ||
        { echo "dpkg does not know $1: dpkg --add-architecture $1, then apt-get update" >&2; exit 2; }
    triplet=$(triplet_of "$1")
    processor=$(cd "$source_dir" && dpkg-architecture -a "$1" -c dh_auto_configure --no-act 2>&1 |
        grep -o -- '-DCMAKE_SYSTEM_PROCESSOR=[^ ]*') ||
        { echo "dh_auto_configure names no CMAKE_SYSTEM_PROCESSOR for $1" >&2; exit 2; }
    processor=${processor#*=}
    libcs=()
    if available "musl-dev:$1"; then libcs+=(musl); fi
    if available "g++-$triplet"; then libcs+=(glibc); fi
}
# The configuration of a cross build, as debhelper gives it.
cross_options() {  # cross_options LIBC: sets options
    options=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor"
        -DCMAKE_CXX_COMPILER="$triplet-g++" -DGREET_LIBC="$1")
}
# The release's emulator that runs GREET: the one through which it writes
# the line, whatever its status (which the checks below read).
emulator_of() {  # emulator_of GREET
    local emulator out
    for emulator in $(dpkg -L "$qemu_package" | grep '^/usr/bin/qemu-'); do
        out=$(QEMU_LD_PREFIX=/usr/$triplet "$emulator" "$1" 2>/dev/null) || true
        if [ "$out" = "Hello, World!" ]; then echo "$emulator"; return; fi
    done
    echo "no emulator of $qemu_package runs $1" >&2
    return 1
}

deb=
if [ "${1:-}" = --suite ]; then
    suite=$2
    shift 2
elif [ "${1:-}" = --deb ]; then
    deb=1
    shift
fi
wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
    wanted=("${release_architectures[@]}")
fi
with_suite() {  # with_suite ARCH LIBC: whether the suite runs for that build
    [[ ,$suite, == *,$1,* || ,$suite, == *,$1-$2,* ]]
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
    out=$("$emulator" "$greet" | od -An -c | tr -s ' ') && status=0 || status=$?
    [ "$status:$out" = "0: H e l l o , W o r l d ! \n" ] ||
        { echo "the line: status $status, got$out"; return 1; }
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
# namespace where this process is root: its own, or the one it runs in as
# root already, where it registers in a mount namespace of its own and
# unregisters again.
suite_in_namespace() {  # suite_in_namespace BUILD INTERPRETER FLAGS
    local namespace=(--user --map-root-user --mount)
    if [ "$(id -u)" -eq 0 ] && [ "$(awk '{ print $3 }' /proc/self/uid_map)" != 4294967295 ]; then
        namespace=(--mount --propagation unchanged)
    fi
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    unshare "${namespace[@]}" bash -euo pipefail -c '
        build=$1 interpreter=$2 flags=$3
        mount -t binfmt_misc none /proc/sys/fs/binfmt_misc
        # The ELF header of an executable of the target: its class, byte
        # order and machine, from greet itself.
        magic=$(od -An -tx1 -N20 "$build/greet" | tr -d " \n")
        mask=ffffffffffffff00fffffffffffffffffeffffff
        to_escapes() { sed "s/../\\\\x&/g" <<<"$1"; }
        echo ":greet-target:M::$(to_escapes "$magic"):$(to_escapes "$mask"):$interpreter:$flags" \
            >/proc/sys/fs/binfmt_misc/register
        status=0
        ctest --test-dir "$build" --output-on-failure --no-tests=error || status=$?
        echo -1 >/proc/sys/fs/binfmt_misc/greet-target
        exit "$status"
    ' suite "$@"
}

for arch in "${wanted[@]}"; do
    target "$arch"
    for libc in "${libcs[@]}"; do
        name=$arch-$libc
        build=$work/$name
        printf '\n---- %s ----\n' "$name"
        cross_options "$libc"
        if ! { cmake -S "$source_dir" -B "$build" --fresh "${options[@]}" -DBUILD_TESTING=OFF \
                   >"$build.log" && cmake --build "$build" >>"$build.log"; }; then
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
        if ! qemu=$(emulator_of "$build/greet"); then
            failures+=("$name: emulator")
            continue
        fi
        if QEMU_LD_PREFIX=/usr/$triplet behaviours "$qemu" "$build/greet"; then
            echo "under $qemu: the line, >/dev/full, >&-, a full non-blocking pipe: ok"
        else
            failures+=("$name: behaviours")
        fi
        with_suite "$arch" "$libc" || continue
        # The same build, with the tests now that the emulator is known. The
        # test program is linked static under an emulator (tests/CMakeLists.txt),
        # so it needs no library prefix.
        if ! { cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=ON -DGREET_REQUIRE_TESTS=ON \
                   -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu" >>"$build.log" &&
               cmake --build "$build" >>"$build.log"; }; then
            tail -20 "$build.log"
            failures+=("$name: the tests' build")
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
