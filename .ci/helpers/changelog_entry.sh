#!/usr/bin/env bash
# Puts atop CHANGELOG the entry of a binary-only rebuild (a binNMU) on ARCH
# of its latest entry's upload, as sbuild --make-binNMU writes it on
# Debian's buildds: to that entry's distribution, urgency=low,
# binary-only=yes, dated in UTC and signed by the architecture's buildd.
# dch --bin-nmu writes that entry when told each of these; left to itself
# it writes UNRELEASED, urgency=medium, the time in the local zone and
# DEBEMAIL's signer, and names the architecture it runs on.
# usage: changelog_entry.sh CHANGELOG ARCH
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../../tests/helpers/lib.sh
help_if_asked "$@"
changelog=$1 arch=$2
distribution=$(dpkg-parsechangelog -l "$changelog" -SDistribution)
TZ=UTC DEB_BUILD_ARCH=$arch DEBFULLNAME="$arch Build Daemon" DEBEMAIL="buildd_$arch@buildd.debian.org" \
    dch --no-conf --changelog "$changelog" --bin-nmu --urgency low --distribution "$distribution" \
    "Rebuild against the current musl." </dev/null
