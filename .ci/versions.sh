#!/usr/bin/env bash
# Builds the release in SOURCE_DIR under each version the archive may give
# it, with the upload's entry atop a copy of debian/changelog, written by
# dch as a developer writes it, and a binNMU's as a buildd writes it
# (.ci/helpers/changelog_entry.sh): a binNMU (+b1), an NMU (+nmu1), a
# backport and a stable update of the stable release that distro-info names
# (for trixie, ~bpo13+1 to trixie-backports and +deb13u1 to trixie), the
# binNMUs of those two, an epoch (1:) and its binNMU; and a new version as
# its maintainer starts it with dch -i (UNRELEASED), and as dch -r releases
# it the next morning in Sydney, where the entry's day is a day ahead of
# UTC's. Each is built by the deb target (dpkg-buildpackage -b with every
# test) and checked by .ci/deb.sh; its .deb carries exactly the entry's
# version, and the project's version, the deb target's folder greet-RELEASE,
# stays the release, or is the new version's. Two are built at a time.
# usage: versions.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir=$(cd "$1" && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
# The latest entry's version, which each upload starts from, and which is
# here the project's release.
version=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
arch=$(dpkg --print-architecture)
# Stable updates and backports go to the stable release alone: one in
# long-term support (debian-distro-info --lts) takes security uploads only.
codename=$(debian-distro-info --stable)
number=$(debian-distro-info --series="$codename" --release)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The uploads: each version, and the distribution it is uploaded to.
uploads=("$version+b1 unstable" "$version+nmu1 unstable"
    "$version~bpo$number+1 $codename-backports" "$version+deb${number}u1 $codename"
    "$version~bpo$number+1+b1 $codename-backports" "$version+deb${number}u1+b1 $codename"
    "1:$version unstable" "1:$version+b1 unstable"
    "new UNRELEASED" "new unstable")

# maintained COMMAND...: COMMAND (dch) run as the package's maintainer
maintained() {
    DEBEMAIL=$(sed -n 's/^Maintainer: //p' "$source_dir"/debian/control) "$@"
}

# new_version CHANGELOG DISTRIBUTION: the maintainer's next version, by dch
new_version() {
    local changelog=$1
    maintained dch --changelog "$changelog" -i "New release." </dev/null
    [ "$2" = UNRELEASED ] && return
    # The next morning at eight, in a zone eleven hours ahead of UTC.
    TZ=Australia/Sydney maintained faketime "$(TZ=Australia/Sydney date -d 'tomorrow 08:00' '+%F %T')" \
        dch --changelog "$changelog" -r -D "$2" "" </dev/null
}

# source_upload CHANGELOG VERSION DISTRIBUTION: a developer's entry for an
# upload of VERSION, by dch. Debian 12's dch (devscripts 2.23.4) numbers a
# backport (--bpo) and a stable update (--stable) for bookworm whatever the
# stable release is, so those two are given their version (-v) and the
# text that dch --bpo writes.
source_upload() {
    local dch=(dch --no-conf --changelog "$1" --distribution "$3")
    local -x DEBFULLNAME="A Debian Developer" DEBEMAIL=developer@debian.org
    case $2 in
    *+nmu*) "${dch[@]}" --nmu "" ;;
    # Below the version it starts from, which dch allows with -b.
    *~bpo*) "${dch[@]}" -b -v "$2" "Rebuild for $3." ;;
    *) "${dch[@]}" -v "$2" "Upload to $3." ;;
    esac </dev/null
}

build() {  # build VERSION DISTRIBUTION: in a folder of its own; VERSION new: dch's
    local dir=$work/${1//[:~+]/_}-$2 source=${1%+b[0-9]*} wanted=$1 release=$version
    local changelog=$dir/src/debian/changelog deb_version
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$dir"/src
    # The archive's uploads follow a released entry, and dch adds to an
    # UNRELEASED one rather than start another: the latest entry is
    # released to unstable first, on its own date, which the uploads after
    # it must pass.
    if [ "$(dpkg-parsechangelog -l "$changelog" -SDistribution)" = UNRELEASED ]; then
        maintained dch --changelog "$changelog" -D unstable --force-distribution "" </dev/null
    fi
    if [ "$1" = new ]; then
        new_version "$changelog" "$2"
        wanted=$(dpkg-parsechangelog -l "$changelog" -SVersion)
        release=$wanted
    # A binNMU (VERSION+b1) rebuilds a source upload, which is the latest
    # entry's or its own.
    elif [ "$source" != "$version" ]; then
        source_upload "$changelog" "$source" "$2"
    fi
    if [ "$source" != "$1" ]; then
        "$source_dir"/.ci/helpers/changelog_entry.sh "$changelog" "$arch"
    fi
    cmake -S "$dir"/src -B "$dir"/build -DBUILD_TESTING=OFF
    cmake --build "$dir"/build --target deb
    "$source_dir"/.ci/deb.sh "$dir"/build/deb
    deb_version=$(dpkg-deb -f "$dir"/build/deb/greet_*_"$arch".deb Version)
    [ "$deb_version" = "$wanted" ] ||
        { echo "greet's .deb is version $deb_version, not $wanted"; exit 1; }
    [ -d "$dir/build/deb/greet-$release" ] ||
        { echo "the project's version is not the release $release:" "$dir"/build/deb/greet-*/; exit 1; }
    echo "release $release"
}

for ((i = 0; i < ${#uploads[@]}; i += 2)); do
    pids=()
    for upload in "${uploads[@]:i:2}"; do
        # A job of its own, where logged's build stops at its first failing
        # command (lib.sh).
        # shellcheck disable=SC2086 # VERSION DISTRIBUTION
        logged "$work/${upload/ /-}.log" build $upload &
        pids+=($!)
    done
    for j in 0 1; do
        upload=${uploads[i + j]}
        log=$work/${upload/ /-}.log
        wait "${pids[j]}" || { echo "greet ${upload% *} fails (in ${upload#* })"; exit 1; }
        passed=$(grep -h 'tests passed' "$log")
        echo "ok: greet ${upload% *} (${upload#* }): $passed, $(grep -h '^release ' "$log")"
    done
done
