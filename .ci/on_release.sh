#!/usr/bin/env bash
# Runs COMMAND on another Debian release: in a root of Debian CODENAME that
# mmdebstrap makes, in /srv/greet, a git clone of this checkout (what is
# committed, not the work tree). COMMAND runs as root of a mount namespace
# of its own whose root the root is, through pivot_root rather than chroot,
# since user namespaces, which .ci/cross.sh and mmdebstrap make, are refused
# in a chroot; the machine's /proc, /sys and /dev are bound in, its network
# is reached, and of its environment CI and GREET_* alone are passed on.
# Without COMMAND, it runs the checks that hang on the release's tools
# rather than on the tree, with what they need installed in the root: the
# static gates (.ci/static.sh over the clang preset's compile commands, the
# preset configured only) and .ci/buildd.sh --resolve. However it ends, the
# root and its mounts are removed; a signal to its process group (Ctrl-C,
# timeout) ends COMMAND first.
# usage: on_release.sh CODENAME [COMMAND...]   as root
#   e.g. CI=true .ci/on_release.sh trixie bash .ci/run </dev/null
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
help_if_asked "$@"

# The checks' tools, beside the build dependencies.
check_packages=(cmake clang clang-tidy cppcheck dpkg-dev devscripts distro-info libdistro-info-perl
    mmdebstrap)

clock=
step() { printf '\n==== %s [at %s s%s] ====\n' "$*" "$SECONDS" "$clock"; }

work=
main() {
    local codename source_dir
    [ $# -ge 1 ] || { echo "usage: on_release.sh CODENAME [COMMAND...]" >&2; exit 2; }
    codename=$1
    require_packages mmdebstrap git mount util-linux
    [ "$(id -u)" -eq 0 ] || { echo "on_release.sh mounts and pivots its root: run it as root" >&2; exit 2; }
    source_dir=$(cd "$(dirname "$0")"/.. && pwd)
    work=$(mktemp -d)
    trap end EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    step "the root of Debian $codename, made by mmdebstrap"
    # umount for the pivot; COMMAND (.ci/run) installs the rest itself,
    # and the checks the build dependencies, from the lists mmdebstrap
    # keeps. A root that is thrown away needs no fsync.
    local packages=(apt git mount)
    [ $# -gt 1 ] || packages+=("${check_packages[@]}")
    # The mirror may serve a snapshot whose Release files are past their
    # Valid-Until date (buildd.sh).
    mmdebstrap --quiet --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
        --aptopt='Acquire::Check-Valid-Until "false"' --dpkgopt=force-unsafe-io \
        --skip=cleanup/apt/lists "$codename" "$work"/root
    git clone --quiet "$source_dir" "$work"/root/srv/greet
    [ $# -gt 1 ] || set -- "$codename" .ci/on_release.sh --checks
    step "in the root: ${*:2}"
    # The part in the namespace is this script again, before it pivots.
    local status=0
    unshare --mount --fork -- "$0" --in-namespace "$work"/root "${@:2}" || status=$?
    [ "$status" -eq 0 ] || echo "FAILED (exit $status) on Debian $codename: ${*:2}"
    return "$status"
}

# end: the root removed, and first each process left in its namespace
# (one COMMAND started and left running), which holds the namespace and so
# its mounts. None of those mounts is seen here, where the root is removed,
# and --one-file-system would not cross one.
end() {
    local namespace process
    if [ -s "$work"/namespace ]; then
        namespace=$(cat "$work"/namespace)
        for process in /proc/[0-9]*; do
            if [ "$(readlink "$process"/ns/mnt 2>/dev/null)" = "$namespace" ]; then
                kill -KILL "${process#/proc/}" 2>/dev/null || true
            fi
        done
    fi
    rm -rf --one-file-system "$work"
}

# in_namespace ROOT COMMAND...: in the new mount namespace, binds /proc,
# /sys and /dev in ROOT, makes ROOT the namespace's root, the machine's
# root unreachable, and runs COMMAND in the sources.
in_namespace() {
    local root=$1 name passed=()
    readlink /proc/self/ns/mnt >"$root"/../namespace
    mount --bind "$root" "$root"  # pivot_root takes a mount point
    for name in proc sys dev; do mount --rbind "/$name" "$root/$name"; done
    cd "$root"
    pivot_root . mnt
    umount --lazy /mnt
    cd /srv/greet
    for name in $(compgen -e); do
        [[ $name != @(CI|GREET_*) ]] || passed+=("$name=${!name}")
    done
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 "${passed[@]}" "${@:2}"
}

# checks: in the root, the checks that run without COMMAND.
checks() {
    clock=" in the root"
    step "installing the build dependencies"
    DEBIAN_FRONTEND=noninteractive apt_get build-dep --yes --quiet=2 ./ >/dev/null
    step "the static gates, over the clang preset's commands"
    logged /tmp/configure.log cmake --preset clang
    .ci/static.sh build-clang
    step "each upload's root, resolved by apt"
    .ci/buildd.sh --resolve .
    step "the release's checks passed"
}

# The parts it runs of itself: in the namespace, before the pivot; and in
# the root, the checks.
case ${1:-} in
--in-namespace) in_namespace "${@:2}" ;;
--checks) checks ;;
*) main "$@" ;;
esac
