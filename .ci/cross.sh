#!/usr/bin/env bash
# Cross builds for the other architectures of the Debian release at hand
# (its Release file's, as apt has it), as debhelper configures them: against
# musl where the release has musl-dev for the architecture, and glibc where
# it has the cross compiler g++-TRIPLET. Each is built once and checked under
# the release's qemu-user emulator that runs it: its ELF hardening
# (tests/elf_check.sh) and its behaviours (tests/helpers/check_behaviours.sh).
# For the builds of the suite (BUILDS: ARCH or ARCH-LIBC, comma separated; by
# default the four named below, and in the archive's root, in their place,
# the musl build of the one architecture that --suite-architecture picks) the
# tests are built too, and the whole test suite runs under that emulator,
# where greet is started through binfmt_misc registered in a user and mount
# namespace of this script's own (never machine-wide), or in the one it runs
# in as root (in a chroot, where no user namespace may be made, its caller
# makes one first). --install installs the emulators without registering
# them for the machine.
#
# With --deb, the Debian packages instead, as dpkg-buildpackage -a ARCH
# builds them, checked by .ci/deb.sh.
#
# usage: cross.sh [--suite BUILDS] [ARCH...]  every architecture when none is named
#        cross.sh --deb ARCH...
#        cross.sh --packages              the Debian packages it needs, once dpkg knows
#                                         the release's architectures (--install)
#        cross.sh --suite-architecture    the architecture whose musl build runs the
#                                         suite in the archive's root, in place of the
#                                         four (after --install)
#        cross.sh --install               (as root) dpkg told of the release's
#                                         architectures, for good, and the packages
#                                         installed
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
help_if_asked "$@"
# dpkg-architecture names each architecture's packages.
require_packages dpkg-dev

# The suite's builds unless named: 64-bit arm, 32-bit arm, 32-bit x86 and a
# big-endian one.
default_suite=arm64,armhf,i386,s390x
work=${GREET_CROSS_DIR:-$source_dir/build-cross}
# Where dpkg is told to leave out the registrations of Debian 12's
# qemu-user-static (leave_out_registrations).
exclusions=/etc/dpkg/dpkg.cfg.d/qemu-user-static-unregistered
# Shared by the functions below, each set in main: the release's
# architectures but this machine's own; which of the packages these builds
# may use the release has, one a line; and the package of the emulators.
release_architectures=()
release_packages=
emulator_package=

main() {
    local architectures
    architectures=$(other_architectures)
    [ -n "$architectures" ] ||
        { echo "apt knows no release's architectures: apt-get update first" >&2; exit 2; }
    mapfile -t release_architectures <<<"$architectures"
    release_packages=$(packages_of_release)
    emulator_package=$(emulator_package)
    case "${1:-}" in
    --packages) all_packages ;;
    --suite-architecture) suite_architecture ;;
    --install)
        if [ "$emulator_package" = qemu-user-static ]; then leave_out_registrations; fi
        add_architectures
        # musl-dev comes from the target's own architecture, which apt knows
        # now.
        release_packages=$(packages_of_release)
        install_packages
        ;;
    --deb) build_debs "${@:2}" ;;
    --suite) build_and_check "${2:?--suite names its builds}" "${@:3}" ;;
    *) build_and_check "$default_suite" "$@" ;;
    esac
}

# The release's architectures but this machine's own, one a line.
other_architectures() {
    local own lists=(/var/lib/apt/lists/*_InRelease)
    [ -e "${lists[0]}" ] || return 0
    own=$(dpkg --print-architecture) || return
    sed -n 's/^Architectures: //p' "${lists[@]}" | tr ' ' '\n' |
        { grep -vx -e all -e "$own" || true; } | sort -u
}

# Read whole before grep: grep -q, done at the first match, would leave
# dpkg writing to a closed pipe, which pipefail takes for a failure.
dpkg_knows() {  # dpkg_knows ARCH: whether dpkg has been told of it
    grep -qx -- "$1" <<<"$(dpkg --print-foreign-architectures)"
}

# apt_has_lists ARCH: whether apt has read the package lists of ARCH, which
# dpkg must know. (apt-get indextargets says so too, but takes seconds.)
apt_has_lists() {
    compgen -G "/var/lib/apt/lists/*_binary-$1_Packages*" >/dev/null
}

triplet_of() {  # triplet_of ARCH
    dpkg-architecture -a "$1" -qDEB_HOST_GNU_TYPE 2>/dev/null
}

# Which of the packages these builds may use the release has, asked of apt
# once, one a line with its version: the cross compilers, musl-dev for each
# architecture, and the emulators' packages.
packages_of_release() {
    local asked=(qemu-user qemu-user-static) arch triplet
    for arch in "${release_architectures[@]}"; do
        triplet=$(triplet_of "$arch") || return
        asked+=("g++-$triplet" "musl-dev:$arch")
    done
    # A name line ("musl-dev:arm64:"), then its candidate, if it has one.
    apt-cache policy "${asked[@]}" 2>/dev/null |
        sed -n '/^[^ ]/h; /^  Candidate: [^(]/{s/^  Candidate: //; x; s/:$//; G; s/\n/ /; p}'
}

release_has() {  # release_has PACKAGE
    grep -q -- "^$1 " <<<"$release_packages"
}

# The emulators' package. The suite starts greet in an empty root too, so
# they are static: Debian 12's qemu-user-static, whose registrations dpkg
# leaves out (leave_out_registrations); else qemu-user, static since qemu
# 9.1 (Debian 13 on), which registers nothing, where qemu-user-static is a
# transitional package that adds qemu-user-binfmt, and its registrations,
# to it.
emulator_package() {
    local version
    version=$(sed -n 's/^qemu-user-static //p' <<<"$release_packages")
    if [ -n "$version" ] && dpkg --compare-versions "$version" lt 1:9.1.0; then
        echo qemu-user-static
    else
        echo qemu-user
    fi
}

# packages ARCH...: the Debian packages that the builds for ARCH... need,
# one a line: each command's that this script and those it runs use.
packages() {
    local arch triplet
    for arch in "$@"; do
        triplet=$(triplet_of "$arch") || return
        if release_has "g++-$triplet"; then echo "g++-$triplet"; fi
        if release_has "musl-dev:$arch"; then echo "musl-dev:$arch"; fi
    done
    printf '%s\n' "$emulator_package" googletest binutils util-linux mount debhelper cmake dpkg-dev
}

# Every architecture's packages. Which have musl-dev only apt can say, once
# dpkg knows them all.
all_packages() {
    local arch unknown=()
    for arch in "${release_architectures[@]}"; do
        if ! dpkg_knows "$arch" || ! apt_has_lists "$arch"; then unknown+=("$arch"); fi
    done
    if [ ${#unknown[@]} -gt 0 ]; then
        echo "apt has no package lists for ${unknown[*]}, so it cannot say for which of them the" \
            "release has musl-dev: $0 --install (as root) adds them to dpkg and installs" \
            "every package" >&2
        exit 2
    fi
    packages "${release_architectures[@]}"
}

# The architecture whose musl build runs the suite in the archive's root,
# in place of the four: of the release's architectures with musl-dev, the
# last by name that the four leave out. apt knows musl-dev:ARCH once dpkg
# knows ARCH.
suite_architecture() {
    local arch picked=
    for arch in "${release_architectures[@]}"; do
        if release_has "musl-dev:$arch" && ! runs_suite "$default_suite" "$arch" musl; then
            picked=$arch
        fi
    done
    [ -n "$picked" ] ||
        { echo "apt knows musl-dev for no architecture of the release but $default_suite: --install first" >&2; exit 2; }
    echo "$picked"
}

# Tells dpkg of every architecture of the release, for good, and reads
# apt's lists again where it lacks one.
add_architectures() {
    local arch
    for arch in "${release_architectures[@]}"; do
        dpkg_knows "$arch" || dpkg --add-architecture "$arch"
    done
    for arch in "${release_architectures[@]}"; do
        apt_has_lists "$arch" || { apt_get update --quiet=2; break; }
    done
}

# Every package, without the recommended ones: qemu-user's is
# qemu-user-binfmt, its registrations.
install_packages() {
    local names
    names=$(packages "${release_architectures[@]}")
    # shellcheck disable=SC2086 # one package a word
    DEBIAN_FRONTEND=noninteractive apt_get install --yes --quiet=2 --no-install-recommends \
        $names >/dev/null
    if [ "$emulator_package" = qemu-user-static ] && registrations_on_disk; then
        # Installed before they were left out: installed again, without them.
        DEBIAN_FRONTEND=noninteractive apt_get install --yes --quiet=2 --reinstall \
            qemu-user-static >/dev/null
    fi
}

# Debian 12's qemu-user-static ships its registrations: in /usr/lib/binfmt.d
# for systemd-binfmt, which reads them at its install (systemd's trigger on
# that folder) and at every boot, and in /usr/share/binfmts, which its own
# script imports where binfmt-support is installed. dpkg leaves those files
# out, for its upgrades too; as that script then fails, binfmt-support must
# be missing.
leave_out_registrations() {
    if [ -z "$(missing_packages binfmt-support)" ]; then
        echo "binfmt-support is installed, which registers qemu-user-static's emulators for" \
            "the whole machine: apt-get purge binfmt-support first" >&2
        exit 2
    fi
    printf 'path-exclude=%s\n' '/usr/lib/binfmt.d/qemu-*' '/usr/share/binfmts/qemu-*' >"$exclusions"
}

registrations_on_disk() {
    local path
    for path in $(dpkg -L qemu-user-static | sed -n '\%^/usr/\(lib/binfmt\.d\|share/binfmts\)/qemu-%p'); do
        if [ -e "$path" ]; then return 0; fi
    done
    return 1
}

# Fails unless ARCH is one of the release's, and dpkg and apt know it.
require_architecture() {  # require_architecture ARCH
    [[ " ${release_architectures[*]} " == *" $1 "* ]] ||
        { echo "$1 is no architecture of this release" >&2; exit 2; }
    dpkg_knows "$1" ||
        { echo "dpkg does not know $1: dpkg --add-architecture $1, then apt-get update" >&2; exit 2; }
    apt_has_lists "$1" || { echo "apt has no package lists for $1: apt-get update" >&2; exit 2; }
}

# The configuration of a cross build, as debhelper gives it, one argument a
# line.
cross_options() {  # cross_options ARCH LIBC
    local processor triplet
    processor=$(cd "$source_dir" && dpkg-architecture -a "$1" -c dh_auto_configure --no-act 2>&1 |
        grep -o -- '-DCMAKE_SYSTEM_PROCESSOR=[^ ]*') ||
        { echo "dh_auto_configure names no CMAKE_SYSTEM_PROCESSOR for $1" >&2; return 2; }
    triplet=$(triplet_of "$1") || return
    printf '%s\n' -DCMAKE_SYSTEM_NAME=Linux "$processor" -DCMAKE_CXX_COMPILER="$triplet-g++" \
        -DGREET_LIBC="$2"
}

# cmake_build BUILD LOG TARGET CMAKE_ARGUMENTS...: BUILD configured, then
# TARGET built, each logged (LOG-configure.log, LOG.log), the build only
# where the configure passed.
cmake_build() {
    logged "$2-configure.log" cmake -S "$source_dir" -B "$1" "${@:4}" || return
    logged "$2.log" cmake --build "$1" --target "$3"
}

# require_builds ARCH...: stops unless each ARCH is the release's and
# dpkg's, and what their builds use is installed, naming what is missing
# with cross.sh --install: apt-get install alone would register the
# emulators for the whole machine (Debian 12's qemu-user-static; qemu-user
# with its recommends).
require_builds() {
    local arch names
    for arch in "$@"; do require_architecture "$arch"; done
    names=$(packages "$@")
    # shellcheck disable=SC2086 # one package a word
    require_packages --by "$0 --install" $names
}

build_debs() {  # build_debs ARCH...
    local arch build text options
    require_builds "$@"
    mkdir -p "$work"
    for arch in "$@"; do
        build=$work/$arch-deb
        printf '\n---- %s ----\n' "$arch: dpkg-buildpackage -a $arch"
        text=$(cross_options "$arch" musl)
        mapfile -t options <<<"$text"
        cmake_build "$build" "$build" deb --fresh "${options[@]}" -DBUILD_TESTING=OFF
        "$source_dir"/.ci/deb.sh "$build"/deb
    done
}

build_and_check() {  # build_and_check SUITE_BUILDS [ARCH...]
    local suite=$1 wanted=("${@:2}") arch libc failed_builds=()
    [ ${#wanted[@]} -gt 0 ] || wanted=("${release_architectures[@]}")
    require_builds "${wanted[@]}"
    mkdir -p "$work"
    for arch in "${wanted[@]}"; do
        for libc in $(libcs_of "$arch"); do
            printf '\n---- %s ----\n' "$arch-$libc"
            check_build "$arch" "$libc" "$suite" || failed_builds+=("$arch-$libc")
        done
    done
    if [ ${#failed_builds[@]} -gt 0 ]; then
        printf '\nFAILED: %s\n' "${failed_builds[@]}"
        exit 1
    fi
    echo "all cross builds passed"
}

libcs_of() {  # libcs_of ARCH: musl, glibc or both, as the release has them
    if release_has "musl-dev:$1"; then echo musl; fi
    if release_has "g++-$(triplet_of "$1")"; then echo glibc; fi
}

# One build, its checks, and the suite where SUITE_BUILDS name it. Each
# failing check says so and fails the build, whose other checks run where
# they still can; as its caller tests its status, each call is checked here.
check_build() {  # check_build ARCH LIBC SUITE_BUILDS
    local arch=$1 libc=$2 name=$1-$2 build=$work/$1-$2 triplet text options qemu static fortified
    local report status=0
    triplet=$(triplet_of "$arch") || return
    text=$(cross_options "$arch" "$libc") || return
    mapfile -t options <<<"$text"
    cmake_build "$build" "$build" all --fresh "${options[@]}" -DBUILD_TESTING=OFF ||
        { echo "FAILED: $name: build"; return 1; }
    grep '^-- greet:' "$build-configure.log" || true
    static=$([ "$libc" = musl ] && echo 1 || echo 0)
    fortified=$([ "$libc" = glibc ] && echo 1 || echo 0)
    if report=$("$source_dir/tests/elf_check.sh" "$build/greet" \
            "$build/CMakeFiles/greet.dir/src/main.cpp.o" "$libc" "$static" "$fortified"); then
        echo "elf_check: every check ok"
    else
        echo "$report"
        echo "FAILED: $name: elf_check"
        status=1
    fi
    qemu=$(emulator_of "$build/greet" "$triplet") || { echo "FAILED: $name: emulator"; return 1; }
    echo "under $qemu:"
    QEMU_LD_PREFIX=/usr/$triplet "$source_dir"/tests/helpers/check_behaviours.sh "$qemu" "$build/greet" ||
        { echo "FAILED: $name: behaviours"; status=1; }
    runs_suite "$3" "$arch" "$libc" || return "$status"
    # The same build, with the tests now that the emulator is known. The
    # test program is linked static under an emulator (tests/CMakeLists.txt),
    # so it needs no library prefix.
    cmake_build "$build" "$build-tests" all -DBUILD_TESTING=ON -DGREET_REQUIRE_TESTS=ON \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu" || { echo "FAILED: $name: the tests' build"; return 1; }
    if [ "$libc" = musl ]; then
        # Opened once, when registered (F), so that greet starts under the
        # emulator in an empty root too.
        suite_in_namespace "$build" "$qemu" F || { echo "FAILED: $name: test suite"; return 1; }
    else
        # The dynamically linked build is started with the tests' own
        # environment, where QEMU_LD_PREFIX cannot be: its interpreter gives
        # the emulator the cross toolchain's libraries instead.
        printf '#!/bin/sh\nexec %s -L /usr/%s "$@"\n' "$qemu" "$triplet" >"$build/emulator" || return
        chmod +x "$build/emulator" || return
        suite_in_namespace "$build" "$build/emulator" "" || { echo "FAILED: $name: test suite"; return 1; }
    fi
    return "$status"
}

# runs_suite SUITE_BUILDS ARCH LIBC: whether SUITE_BUILDS name that build
runs_suite() {
    [[ ,$1, == *,$2,* || ,$1, == *,$2-$3,* ]]
}

# The release's emulator for GREET: the first through which it writes
# anything at all (another architecture's refuses it, on standard error);
# what it writes, and its status, are the checks' to judge.
emulator_of() {  # emulator_of GREET TRIPLET
    local emulator out
    for emulator in $(dpkg -L "$emulator_package" | grep '^/usr/bin/qemu-'); do
        out=$(QEMU_LD_PREFIX=/usr/$2 "$emulator" "$1" </dev/null 2>/dev/null) || true
        if [ -n "$out" ]; then echo "$emulator"; return; fi
    done
    echo "no emulator of $emulator_package runs $1" >&2
    return 1
}

# Runs ctest with binfmt_misc registered for the target, in a user and mount
# namespace where this process is root: its own, or the one it runs in as
# root already (its uid_map maps less than every id), where it registers in
# a mount namespace of its own and unregisters again.
suite_in_namespace() {  # suite_in_namespace BUILD INTERPRETER FLAGS
    local namespace=(--user --map-root-user --mount) mapped
    read -r _ _ mapped </proc/self/uid_map || return
    if [ "$(id -u)" -eq 0 ] && [ "$mapped" != 4294967295 ]; then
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
