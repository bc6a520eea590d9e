#!/usr/bin/env bash
# Puts atop CHANGELOG the entry that sbuild --make-binNMU writes for a
# binary-only rebuild of its latest version on ARCH in DISTRIBUTION: that
# version with +b1, binary-only=yes, signed by the architecture's buildd.
# usage: binnmu_entry.sh CHANGELOG DISTRIBUTION ARCH
set -euo pipefail
changelog=$1 distribution=$2 arch=$3
version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
now=$(date -uR)
entry=$(printf 'greet (%s+b1) %s; urgency=low, binary-only=yes\n\n%s\n%s\n\n -- %s  %s\n\n' \
    "$version" "$distribution" \
    "  * Binary-only non-maintainer upload for $arch; no source changes." \
    "  * Rebuild against the current musl." \
    "$arch Build Daemon <buildd_$arch@buildd.debian.org>" "$now")
printf '%s\n\n' "$entry" | cat - "$changelog" >"$changelog.new"
mv "$changelog.new" "$changelog"
