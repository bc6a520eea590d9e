#!/usr/bin/env bash
# Puts atop CHANGELOG the entry that Debian's archive writes for an upload
# of VERSION to DISTRIBUTION. With ARCH, a binary-only rebuild (a binNMU) on
# ARCH, as sbuild --make-binNMU writes it: binary-only=yes, signed by the
# architecture's buildd. Without, a source upload by a developer: a
# non-maintainer upload (+nmuN), a backport (~bpoN+N) or another upload.
# usage: changelog_entry.sh CHANGELOG VERSION DISTRIBUTION [ARCH]
set -euo pipefail
changelog=$1 version=$2 distribution=$3 arch=${4:-}
if [ -n "$arch" ]; then
    header="greet ($version) $distribution; urgency=low, binary-only=yes"
    changes="  * Binary-only non-maintainer upload for $arch; no source changes.
  * Rebuild against the current musl."
    signer="$arch Build Daemon <buildd_$arch@buildd.debian.org>"
else
    case $version in
        *+nmu*) changes="  * Non-maintainer upload." ;;
        *~bpo*) changes="  * Rebuild for $distribution." ;;
        *) changes="  * Upload to $distribution." ;;
    esac
    header="greet ($version) $distribution; urgency=medium"
    signer="A Debian Developer <developer@debian.org>"
fi
now=$(date -uR)
{
    printf '%s\n\n%s\n\n -- %s  %s\n\n' "$header" "$changes" "$signer" "$now"
    cat "$changelog"
} >"$changelog.new"
mv "$changelog.new" "$changelog"
