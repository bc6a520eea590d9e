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
# stays the release, or is the new version's. Two are built at a time, each
# by this script run for that build alone, in a folder of its own: KIND is
# binnmu (the latest entry's), upload (a developer's upload of VERSION),
# upload-binnmu (that upload and its binNMU) or new (the maintainer's next
# version, to DISTRIBUTION).
# usage: versions.sh SOURCE_DIR
#        versions.sh SOURCE_DIR KIND DISTRIBUTION [VERSION]   that build alone
set -euo pipefail
export LC_ALL=C
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
help_if_asked "$@"
require_packages cmake devscripts distro-info dpkg-dev faketime libdistro-info-perl tzdata
source_dir=$(cd "$1" && pwd)
# The latest entry's version, which each upload starts from, and which is
# here the project's release.
version=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
# The builds still running when it stops are ended (lib.sh, apart).
running=()
trap 'end_apart "${running[@]}"; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

main() {  # main: every build, two at a time, each its own process
    local codename number uploads i j upload log passed status
    # Stable updates and backports go to the stable release alone: one in
    # long-term support (debian-distro-info --lts) takes security uploads
    # only.
    codename=$(debian-distro-info --stable)
    number=$(debian-distro-info --series="$codename" --release)
    # The builds: KIND DISTRIBUTION [VERSION].
    uploads=("binnmu unstable" "upload unstable $version+nmu1"
        "upload $codename-backports $version~bpo$number+1" "upload $codename $version+deb${number}u1"
        "upload-binnmu $codename-backports $version~bpo$number+1"
        "upload-binnmu $codename $version+deb${number}u1"
        "upload unstable 1:$version" "upload-binnmu unstable 1:$version"
        "new UNRELEASED" "new unstable")
    for ((i = 0; i < ${#uploads[@]}; i += 2)); do
        running=()
        for upload in "${uploads[@]:i:2}"; do
            # shellcheck disable=SC2086 # KIND DISTRIBUTION [VERSION]
            apart "$0" "$source_dir" $upload >"$work/${upload// /-}.log" 2>&1
            running+=($!)
        done
        for j in "${!running[@]}"; do
            upload=${uploads[i + j]}
            log=$work/${upload// /-}.log
            status=0
            wait "${running[j]}" || status=$?
            unset "running[j]"
            if [ "$status" -ne 0 ]; then
                tail -n 40 "$log"
                echo "FAILED (exit $status): greet's build $upload"
                exit 1
            fi
            passed=$(grep -h 'tests passed' "$log")
            echo "ok: greet $(sed -n 's/^version //p' "$log") ($upload): $passed," \
                "$(grep -h '^release ' "$log")"
        done
    done
}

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

# binnmu CHANGELOG: a buildd's binNMU of the latest entry, the first (+b1)
binnmu() {
    "$source_dir"/.ci/helpers/changelog_entry.sh "$1" "$arch"
}

build() {  # build KIND DISTRIBUTION [VERSION]: in this process's folder
    local kind=$1 distribution=$2 changelog=$work/src/debian/changelog wanted release=$version
    local deb_version
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$work"/src
    # The archive's uploads follow a released entry, and dch adds to an
    # UNRELEASED one rather than start another: the latest entry is
    # released to unstable first, on its own date, which the uploads after
    # it must pass.
    if [ "$(dpkg-parsechangelog -l "$changelog" -SDistribution)" = UNRELEASED ]; then
        maintained dch --changelog "$changelog" -D unstable --force-distribution "" </dev/null
    fi
    case $kind in
    binnmu) binnmu "$changelog"; wanted=$version+b1 ;;
    upload) source_upload "$changelog" "$3" "$distribution"; wanted=$3 ;;
    upload-binnmu)
        source_upload "$changelog" "$3" "$distribution"
        binnmu "$changelog"
        wanted=$3+b1
        ;;
    new)
        new_version "$changelog" "$distribution"
        wanted=$(dpkg-parsechangelog -l "$changelog" -SVersion)
        release=$wanted
        ;;
    *) echo "no build of the kind $kind: binnmu, upload, upload-binnmu or new" >&2; exit 2 ;;
    esac
    echo "version $wanted"
    cmake -S "$work"/src -B "$work"/build -DBUILD_TESTING=OFF
    cmake --build "$work"/build --target deb
    "$source_dir"/.ci/deb.sh "$work"/build/deb
    deb_version=$(dpkg-deb -f "$work"/build/deb/greet_*_"$arch".deb Version)
    [ "$deb_version" = "$wanted" ] ||
        { echo "greet's .deb is version $deb_version, not $wanted"; exit 1; }
    [ -d "$work/build/deb/greet-$release" ] ||
        { echo "the project's version is not the release $release:" "$work"/build/deb/greet-*/; exit 1; }
    echo "release $release"
}

if [ $# -gt 1 ]; then build "${@:2}"; else main; fi
