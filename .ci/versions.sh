#!/usr/bin/env bash
# Builds the release in SOURCE_DIR under each version the archive may give
# it, with the entry the archive writes atop a copy of debian/changelog
# (.ci/helpers/changelog_entry.sh): a binNMU (+b1), an NMU (+nmu1), a
# backport (~bpo12+1), a stable update (+deb13u1), the binNMUs of those two,
# an epoch (1:) and its binNMU; and a new version as its maintainer starts
# it with dch -i (UNRELEASED), and as dch -r releases it the next morning in
# Sydney, where the entry's day is a day ahead of UTC's. Each is built by
# the deb target (dpkg-buildpackage -b with every test) and checked by
# .ci/deb.sh; its .deb carries exactly the entry's version, and the
# project's version, the deb target's folder greet-VERSION, stays the
# release, or is the new version's. Two are built at a time.
# usage: versions.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir=$(cd "$1" && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
release=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The uploads: each version, and the distribution it is uploaded to.
uploads=("$release+b1 unstable" "$release+nmu1 unstable"
    "$release~bpo12+1 bookworm-backports" "$release+deb13u1 trixie"
    "$release~bpo12+1+b1 bookworm-backports" "$release+deb13u1+b1 trixie"
    "1:$release unstable" "1:$release+b1 unstable"
    "new UNRELEASED" "new unstable")

# new_version CHANGELOG DISTRIBUTION: the maintainer's next version, by dch
new_version() {
    local changelog=$1
    DEBEMAIL=$(sed -n 's/^Maintainer: //p' "$source_dir"/debian/control)
    export DEBEMAIL
    dch --changelog "$changelog" -i "New release." </dev/null
    [ "$2" = UNRELEASED ] && return
    # The next morning at eight, in a zone eleven hours ahead of UTC.
    TZ=Australia/Sydney faketime "$(TZ=Australia/Sydney date -d 'tomorrow 08:00' '+%F %T')" \
        dch --changelog "$changelog" -r -D "$2" "" </dev/null
}

build() {  # build VERSION DISTRIBUTION: in a folder of its own; VERSION new: dch's
    local dir=$work/${1//[:~+]/_}-$2 source=${1%+b[0-9]*} deb_version version=$1 project=$release
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$dir"/src
    if [ "$1" = new ]; then
        new_version "$dir"/src/debian/changelog "$2"
        version=$(dpkg-parsechangelog -l "$dir"/src/debian/changelog -SVersion)
        project=$version
    # A binNMU (VERSION+b1) rebuilds a source upload, which is the
    # release's or its own.
    elif [ "$source" != "$release" ]; then
        "$source_dir"/.ci/helpers/changelog_entry.sh "$dir"/src/debian/changelog "$source" "$2"
    fi
    if [ "$source" != "$1" ]; then
        "$source_dir"/.ci/helpers/changelog_entry.sh "$dir"/src/debian/changelog "$1" "$2" "$arch"
    fi
    cmake -S "$dir"/src -B "$dir"/build -DBUILD_TESTING=OFF
    cmake --build "$dir"/build --target deb
    "$source_dir"/.ci/deb.sh "$dir"/build/deb
    deb_version=$(dpkg-deb -f "$dir"/build/deb/greet_*_"$arch".deb Version)
    [ "$deb_version" = "$version" ] ||
        { echo "greet's .deb is version $deb_version, not $version"; exit 1; }
    [ -d "$dir/build/deb/greet-$project" ] ||
        { echo "the project's version is not the release $project:" "$dir"/build/deb/greet-*/; exit 1; }
    echo "release $project"
}

for ((i = 0; i < ${#uploads[@]}; i += 2)); do
    pids=()
    for upload in "${uploads[@]:i:2}"; do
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
