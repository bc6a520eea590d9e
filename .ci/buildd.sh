#!/usr/bin/env bash
# Builds greet as Debian's archive does, in a root of the release that
# debian/changelog names, which mmdebstrap makes with debian/control's build
# dependencies, lintian and blhc; .ci/helpers/buildd_in_root.sh, its hook,
# says what is built there. That release's lintian reports no tag, down to
# the pedantic ones, but the two that debian/control explains, for all of
# those packages and for those of each DEB_DIR given (another
# architecture's, say), and blhc finds nothing in the build log. A
# backport's release is its stable release with the backports suite added.
# The mirror may serve a snapshot of the archive whose Release files are
# past their Valid-Until date, so that date is not checked.
# usage: buildd.sh SOURCE_DIR [DEB_DIR...]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
distribution=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SDistribution)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the root is given: a copy of the sources, and the other packages.
"$source_dir"/cmake/copy_sources.sh "$source_dir" "$work"/build/greet
mkdir "$work"/build/other
for deb_dir in "${@:2}"; do
    cp "$deb_dir"/*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$work"/build/other/
done

# A backport's distribution (bookworm-backports) is an addition to its
# release, not a release: mmdebstrap makes the root of the release, and
# before apt's first update the backports suite is added from its mirror.
suite=$distribution add_backports=()
if [[ $distribution == *-backports ]]; then
    suite=${distribution%-backports}
    # shellcheck disable=SC2016 # the root, $1, is the hook's
    add_backports=(--setup-hook='sed -n "s/^\(deb [^ ]* \)'"$suite"' /\1'"$distribution"' /p" \
        "$1"/etc/apt/sources.list >"$1"/etc/apt/sources.list.d/backports.list &&
        [ -s "$1"/etc/apt/sources.list.d/backports.list ]')
fi
# The hook is named from the sources' folder, so that mmdebstrap runs it as
# it is, with the root as its argument.
(cd "$source_dir" && mmdebstrap --quiet --variant=buildd \
    --aptopt='Acquire::Check-Valid-Until "false"' --include=lintian,blhc "${add_backports[@]}" \
    --customize-hook="copy-in $work/build /srv" --customize-hook=.ci/helpers/buildd_in_root.sh \
    "$suite" /dev/null)
