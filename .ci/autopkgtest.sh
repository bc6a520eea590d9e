#!/usr/bin/env bash
# Runs the package's autopkgtest on the greet built in DEB_DIR, with
# autopkgtest's unshare runner, in a minimal root of this machine's Debian
# release that mmdebstrap makes for it, and leaves the machine as it was.
# The runner maps users through /etc/subuid and /etc/subgid; the ranges it
# needs are bound over them in a mount namespace of the test's own.
# usage: autopkgtest.sh DEB_DIR
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
help_if_asked "$@"
require_packages autopkgtest mmdebstrap uidmap mount
deb_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# autopkgtest installs the package and its tests' dependencies from a
# repository it makes with apt-utils and dpkg-dev.
mmdebstrap --quiet --variant=apt --include=apt-utils,dpkg-dev "$release" "$work"/root.tar
echo "$(id -un):100000:65536" >"$work"/subid
debs=("$deb_dir"/greet_*.deb)
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount bash -c 'mount --bind "$1" /etc/subuid && mount --bind "$1" /etc/subgid &&
    autopkgtest "${@:2}"' - "$work"/subid "${debs[0]}" "$deb_dir"/greet-*/ -- \
    unshare --release "$release" --tarball "$work"/root.tar
