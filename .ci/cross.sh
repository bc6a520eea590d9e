#!/usr/bin/env bash
# Cross builds for the other architectures of the Debian release at hand
# (its Release file's, as apt has it), as debhelper configures them: against
# musl where the release has musl-dev for the architecture, and glibc where
# it has the cross compiler g++-TRIPLET. Each is built once and checked under
# the release's qemu-user emulator that runs it: its ELF hardening
# (tests/elf_check.sh) and its behaviours (tests/helpers/check_behaviours.sh).
# For the builds of the suite (BUILDS: ARCH or ARCH-LIBC, comma separated; by
# default those named below) the tests are built too, and the whole test
# suite runs under that emulator, where greet is started through binfmt_misc
# registered in a user and mount namespace of this script's own (never
# machine-wide), or in the one it runs in as root (in a chroot, where no user
# namespace may be made, its caller makes one first).
#
# With --deb, the Debian packages instead, as dpkg-buildpackage -a ARCH
# builds them, checked by .ci/deb.sh.
#
# usage: cross.sh [--suite BUILDS] [ARCH...]  every architecture when none is named
#        cross.sh --deb ARCH...
#        cross.sh --architectures         the architectures, which dpkg must know
#        cross.sh --packages              the Debian packages it needs
#        cross.sh --suite-architecture    one architecture more for the suite (after
#                                         --install)
#        cross.sh --install               (as root) dpkg told of the architectures, and
#                                         the packages installed
set -euo pipefail
# A function whose output is taken, $(FUNCTION), stops at its first failing
# command too, where the assignment is no condition (packages, in
# install_packages).
shopt -s inherit_errexit
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
# The suite's builds unless named: 64-bit arm, 32-bit arm, 32-bit x86 and a
# big-endian one.
suite_builds=arm64,armhf,i386,s390x
work=${GREET_CROSS_DIR:-$source_dir/build-cross}

main() {
    mapfile -t release_architectures < <(architectures)
    [ ${#release_architectures[@]} -gt 0 ] ||
        { echo "apt knows no release's architectures: apt-get update first" >&2; exit 2; }
    case "${1:-}" in
    --architectures) printf '%s\n' "${release_architectures[@]}" ;;
    --packages) packages ;;
    --suite-architecture) suite_architecture ;;
    --install) install_packages ;;
    --deb) build_debs "${@:2}" ;;
    --suite)
        suite_builds=$2
        build_and_check "${@:3}"
        ;;
    *) build_and_check "$@" ;;
    esac
}

# The release's architectures but this machine's own.
architectures() {
    sed -n 's/^Architectures: //p' /var/lib/apt/lists/*_InRelease | tr ' ' '\n' |
        grep -vx -e all -e "$(dpkg --print-architecture)" | sort -u
}

# Read whole before grep: grep -q, done at the first match, would leave
# dpkg writing to a closed pipe, which pipefail takes for a failure.
dpkg_knows() {  # dpkg_knows ARCH: whether dpkg has been told of it
    grep -qx -- "$1" <<<"$(dpkg --print-foreign-architectures)"
}

triplet_of() {  # triplet_of ARCH
    dpkg-architecture -a "$1" -qDEB_HOST_GNU_TYPE 2>/dev/null
}

# Which of the packages these builds may use the release has, asked of apt
# once: the cross compilers, musl-dev for each architecture, and
# qemu-user-static, whose emulators newer releases have in qemu-user.
read_release_packages() {
    local asked=(qemu-user-static) arch
    for arch in "${release_architectures[@]}"; do
        asked+=("g++-$(triplet_of "$arch")" "musl-dev:$arch")
    done
    release_packages=$(apt-cache policy "${asked[@]}" 2>/dev/null |
        awk '/^[^ ]/ { name = $1 } /^  Candidate: [^(]/ { print substr(name, 1, length(name) - 1) }')
    qemu_package="qemu-user"
    if release_has qemu-user-static; then qemu_package="qemu-user-static"; fi
}

release_has() {  # release_has PACKAGE
    grep -qx -- "$1" <<<"$release_packages"
}

packages() {
    local arch triplet
    read_release_packages
    for arch in "${release_architectures[@]}"; do
        triplet=$(triplet_of "$arch")
        if release_has "g++-$triplet"; then echo "g++-$triplet"; fi
        if release_has "musl-dev:$arch"; then echo "musl-dev:$arch"; fi
    done
    echo "$qemu_package" googletest binutils util-linux debhelper
}

# One architecture more for the suite: of the release's architectures with
# musl-dev, the last by name that the suite's builds leave out. apt knows
# musl-dev:ARCH once dpkg knows ARCH.
suite_architecture() {
    local arch picked=
    read_release_packages
    for arch in "${release_architectures[@]}"; do
        if release_has "musl-dev:$arch" && ! runs_suite "$arch" musl; then picked=$arch; fi
    done
    [ -n "$picked" ] ||
        { echo "apt knows musl-dev for no architecture of the release but $suite_builds: --install first" >&2; exit 2; }
    echo "$picked"
}

# musl-dev comes from the target's own architecture, which dpkg must know,
# and apt too, before its packages can be named.
install_packages() {
    local arch added="" names
    for arch in "${release_architectures[@]}"; do
        dpkg_knows "$arch" || { dpkg --add-architecture "$arch"; added=1; }
    done
    if [ -n "$added" ]; then apt_get update --quiet=2; fi
    names=$(packages)
    # shellcheck disable=SC2086 # one package a word
    DEBIAN_FRONTEND=noninteractive apt_get install --yes --quiet=2 --no-install-recommends \
        $names >/dev/null
}

# Fails unless ARCH is one of the release's, and dpkg knows it.
require_architecture() {  # require_architecture ARCH
    [[ " ${release_architectures[*]} " == *" $1 "* ]] ||
        { echo "$1 is no architecture of this release" >&2; exit 2; }
    dpkg_knows "$1" ||
        { echo "dpkg does not know $1: dpkg --add-architecture $1, then apt-get update" >&2; exit 2; }
}

# The configuration of a cross build, as debhelper gives it: sets options.
cross_options() {  # cross_options ARCH LIBC
    local processor
    processor=$(cd "$source_dir" && dpkg-architecture -a "$1" -c dh_auto_configure --no-act 2>&1 |
        grep -o -- '-DCMAKE_SYSTEM_PROCESSOR=[^ ]*') ||
        { echo "dh_auto_configure names no CMAKE_SYSTEM_PROCESSOR for $1" >&2; exit 2; }
    options=(-DCMAKE_SYSTEM_NAME=Linux "$processor" -DCMAKE_CXX_COMPILER="$(triplet_of "$1")-g++"
        -DGREET_LIBC="$2")
}

build_debs() {  # build_debs ARCH...
    local arch build
    mkdir -p "$work"
    for arch in "$@"; do
        require_architecture "$arch"
        build=$work/$arch-deb
        printf '\n---- %s ----\n' "$arch: dpkg-buildpackage -a $arch"
        cross_options "$arch" musl
        logged "$build.log" configure_and_build "$build" deb "${options[@]}" -DBUILD_TESTING=OFF
        "$source_dir"/.ci/deb.sh "$build"/deb
    done
}

# configure_and_build BUILD TARGET CMAKE_ARGUMENTS...: configured afresh.
configure_and_build() {
    cmake -S "$source_dir" -B "$1" --fresh "${@:3}"
    cmake --build "$1" --target "$2"
}

# build_tests BUILD EMULATOR: BUILD configured again with its tests, which
# EMULATOR runs, and built.
build_tests() {
    cmake -S "$source_dir" -B "$1" -DBUILD_TESTING=ON -DGREET_REQUIRE_TESTS=ON \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$2"
    cmake --build "$1"
}

build_and_check() {  # build_and_check [ARCH...]
    local wanted=("$@") arch libc failures=()
    [ ${#wanted[@]} -gt 0 ] || wanted=("${release_architectures[@]}")
    read_release_packages
    mkdir -p "$work"
    for arch in "${wanted[@]}"; do
        require_architecture "$arch"
        for libc in $(libcs_of "$arch"); do
            printf '\n---- %s ----\n' "$arch-$libc"
            check_build "$arch" "$libc"
        done
    done
    if [ ${#failures[@]} -gt 0 ]; then
        printf '\nFAILED: %s\n' "${failures[@]}"
        exit 1
    fi
    echo "all cross builds passed"
}

libcs_of() {  # libcs_of ARCH: musl, glibc or both, as the release has them
    if release_has "musl-dev:$1"; then echo musl; fi
    if release_has "g++-$(triplet_of "$1")"; then echo glibc; fi
}

# One build, its checks, and the suite where it is wanted; a failure is
# added to build_and_check's failures.
check_build() {  # check_build ARCH LIBC
    local arch=$1 libc=$2 name=$1-$2 build=$work/$1-$2 triplet qemu static fortified report
    triplet=$(triplet_of "$arch")
    cross_options "$arch" "$libc"
    # Each logged build is a job whose status the wait reads, so that set -e
    # holds in it (lib.sh, logged).
    logged "$build.log" configure_and_build "$build" all "${options[@]}" -DBUILD_TESTING=OFF &
    wait $! || { failures+=("$name: build"); return; }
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
    qemu=$(emulator_of "$build/greet" "$triplet") || { failures+=("$name: emulator"); return; }
    echo "under $qemu:"
    QEMU_LD_PREFIX=/usr/$triplet "$source_dir"/tests/helpers/check_behaviours.sh "$qemu" "$build/greet" ||
        failures+=("$name: behaviours")
    runs_suite "$arch" "$libc" || return 0
    # The same build, with the tests now that the emulator is known. The
    # test program is linked static under an emulator (tests/CMakeLists.txt),
    # so it needs no library prefix.
    logged "$build-tests.log" build_tests "$build" "$qemu" &
    wait $! || { failures+=("$name: the tests' build"); return; }
    if [ "$libc" = musl ]; then
        # Opened once, when registered (F), so that greet starts under the
        # emulator in an empty root too.
        suite_in_namespace "$build" "$qemu" F || failures+=("$name: test suite")
    else
        # The dynamically linked build is started with the tests' own
        # environment, where QEMU_LD_PREFIX cannot be: its interpreter gives
        # the emulator the cross toolchain's libraries instead.
        printf '#!/bin/sh\nexec %s -L /usr/%s "$@"\n' "$qemu" "$triplet" >"$build/emulator"
        chmod +x "$build/emulator"
        suite_in_namespace "$build" "$build/emulator" "" || failures+=("$name: test suite")
    fi
}

runs_suite() {  # runs_suite ARCH LIBC: whether the suite runs for that build
    [[ ,$suite_builds, == *,$1,* || ,$suite_builds, == *,$1-$2,* ]]
}

# The release's emulator for GREET: the first through which it writes
# anything at all (another architecture's refuses it, on standard error);
# what it writes, and its status, are the checks' to judge.
emulator_of() {  # emulator_of GREET TRIPLET
    local emulator out
    for emulator in $(dpkg -L "$qemu_package" | grep '^/usr/bin/qemu-'); do
        out=$(QEMU_LD_PREFIX=/usr/$2 "$emulator" "$1" </dev/null 2>/dev/null) || true
        if [ -n "$out" ]; then echo "$emulator"; return; fi
    done
    echo "no emulator of $qemu_package runs $1" >&2
    return 1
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

main "$@"
