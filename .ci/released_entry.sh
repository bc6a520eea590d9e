#!/usr/bin/env bash
# Fails a checkout whose latest debian/changelog entry is released (its
# distribution is not UNRELEASED) while a tracked file differs from the
# commit that last changed the changelog: a native package's version names
# its whole tree, so a change after a released entry goes under a new one.
# A tarball or .dsc has no history to check, so this is CI's check, not the
# build's, and it refuses a shallow clone, whose history may stop short.
# usage: released_entry.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
help_if_asked "$@"
require_packages dpkg-dev git
cd "$1"
distribution=$(dpkg-parsechangelog -SDistribution)
version=$(dpkg-parsechangelog -SVersion)
if [ "$distribution" = UNRELEASED ]; then
    echo "ok: greet $version is UNRELEASED, and may hold any change"
    exit 0
fi
[ "$(git rev-parse --is-shallow-repository)" = false ] ||
    { echo "a shallow clone cannot show which commit released greet $version: git fetch --unshallow"; exit 1; }
released_at=$(git log -1 --format=%H -- debian/changelog)
changed=$(git diff --name-only "$released_at" --)
if [ -n "$changed" ]; then
    echo "greet $version is released to $distribution at ${released_at:0:12}, but" \
        "$(wc -l <<<"$changed") files have changed since, among them:" \
        "$(head -n 5 <<<"$changed" | tr '\n' ' ')"
    echo "open the next entry with dch -i (or gbp dch), and commit it with the change"
    exit 1
fi
echo "ok: the tree is the one greet $version was released from (${released_at:0:12})"
