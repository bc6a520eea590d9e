#!/usr/bin/env bash
# Builds the release in SOURCE_DIR under each version the archive may give
# it, with the entry the archive writes atop a copy of debian/changelog: a
# binNMU (+b1, as sbuild --make-binNMU writes it), an NMU (+nmu1), a
# backport (~bpo12+1), a stable update (+deb13u1), the binNMUs of those two,
# an epoch (1:) and its binNMU. Each is built by the deb target
# (dpkg-buildpackage -b with every test) and checked by tests/ci/deb.sh; its
# .deb carries exactly that version, and the project's version, the deb
# target's folder greet-VERSION, stays the release. Two are built at a time.
# usage: versions.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir=$(cd "$1" && pwd)
release=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

entry() {  # entry VERSION DISTRIBUTION CHANGELOG: a source upload's entry atop CHANGELOG
    local change now
    now=$(date -uR)
    case $1 in
        *+nmu*) change="Non-maintainer upload." ;;
        *~bpo*) change="Rebuild for $2." ;;
        *) change="Upload to $2." ;;
    esac
    {
        printf 'greet (%s) %s; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' "$1" "$2" \
            "$change" "A Debian Developer <developer@debian.org>" "$now"
        cat "$3"
    } >"$3".new
    mv "$3".new "$3"
}

build() {  # build VERSION DISTRIBUTION: in a folder of its own, its log in FOLDER.log
    local dir=$work/${1//[:~+]/_} source=${1%+b[0-9]*}
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$dir"/src
    # A binNMU (VERSION+b1) rebuilds a source upload, which is the
    # release's or its own.
    if [ "$source" != "$release" ]; then
        entry "$source" "$2" "$dir"/src/debian/changelog
    fi
    if [ "$source" != "$1" ]; then
        "$source_dir"/tests/ci/binnmu_entry.sh "$dir"/src/debian/changelog "$2" "$arch"
    fi
    cmake -S "$dir"/src -B "$dir"/build -DBUILD_TESTING=OFF
    cmake --build "$dir"/build --target deb
    "$source_dir"/tests/ci/deb.sh "$dir"/build/deb
    deb_version=$(dpkg-deb -f "$dir"/build/deb/greet_*_"$arch".deb Version)
    [ "$deb_version" = "$1" ] || { echo "greet's .deb is version $deb_version, not $1"; exit 1; }
    [ -d "$dir/build/deb/greet-$release" ] ||
        { echo "the project's version is not the release $release:" "$dir"/build/deb/greet-*/; exit 1; }
}

forms=("$release+b1 unstable" "$release+nmu1 unstable"
    "$release~bpo12+1 bookworm-backports" "$release+deb13u1 trixie"
    "$release~bpo12+1+b1 bookworm-backports" "$release+deb13u1+b1 trixie"
    "1:$release unstable" "1:$release+b1 unstable")
for ((i = 0; i < ${#forms[@]}; i += 2)); do
    pids=()
    for form in "${forms[@]:i:2}"; do
        # shellcheck disable=SC2086 # VERSION DISTRIBUTION
        build $form >"$work/${form%% *}.log" 2>&1 &
        pids+=($!)
    done
    for j in 0 1; do
        form=${forms[i + j]}
        log=$work/${form%% *}.log
        wait "${pids[j]}" || { tail -40 "$log"; echo "greet ${form% *} fails (in ${form#* })"; exit 1; }
        passed=$(grep -h 'tests passed' "$log")
        echo "ok: greet ${form% *} (${form#* }): $passed, release $release"
    done
done
