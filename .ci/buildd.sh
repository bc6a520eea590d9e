#!/usr/bin/env bash
# Builds greet as Debian's archive builds the upload that debian/changelog's
# latest entry makes, in the root the archive uses for its distribution,
# which mmdebstrap makes with debian/control's build dependencies, lintian
# and blhc; .ci/helpers/buildd_in_root.sh, its hook, says what is built
# there and how that release's lintian judges it. An UNRELEASED entry is
# built as the upload that dch -r makes of it. The releases it knows are
# those that distro-info says Debian supports, LTS too.
# The mirror may serve a snapshot of the archive whose Release files are
# past their Valid-Until date, so that date is not checked.
#
# With --resolve, no root is made: for each upload a maintainer may make of
# the release (unstable; UNRELEASED as dch -i writes it, and as a backport's
# and a stable update's version; experimental; and for each served release
# but testing CODENAME, CODENAME-security and CODENAME-backports), each written
# by dch atop a copy of the sources, it shows the root that upload maps to
# and that the upload's suite is among the root's; in each of those roots,
# apt resolves the build dependencies, lintian and blhc.
#
# usage: buildd.sh SOURCE_DIR [DEB_DIR...]  with the packages of each DEB_DIR
#                                           (another architecture's, say) judged too
#        buildd.sh --resolve SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
resolve=
if [ "$1" = --resolve ]; then resolve=1; shift; fi
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The releases the mirror serves, by codename: those distro-info supports,
# LTS too, but unstable and experimental.
served=$( (debian-distro-info --supported && debian-distro-info --lts) | grep -vx -e sid -e experimental)
[ -n "$served" ] || { echo "distro-info names no supported Debian release" >&2; exit 2; }

main() {
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$work"/build/greet
    if [ -n "$resolve" ]; then
        resolve_uploads
        return
    fi
    map_upload "$work"/build/greet
    mkdir "$work"/build/other
    for deb_dir in "${@:2}"; do
        cp "$deb_dir"/*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$work"/build/other/
    done
    make_root
}

codename_of() {  # codename_of VERSION: the served release of that number, or fails
    local codename
    for codename in $served; do
        [ "$(debian-distro-info --series="$codename" --release)" != "$1" ] || { echo "$codename"; return; }
    done
    return 1
}

# map_upload SOURCES: the upload that SOURCES' latest entry makes (an
# UNRELEASED one made the upload in SOURCES), as the archive judges it, and
# the root that it is built in: release, the suites added to it.
map_upload() {
    local changelog=$1/debian/changelog version number
    upload=$(dpkg-parsechangelog -l "$changelog" -SDistribution)
    version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
    if [ "$upload" = UNRELEASED ]; then
        # As dch -r picks it: from a backport's or a stable update's version,
        # else the entry below's distribution, else unstable.
        number=$(sed -nE 's/.*(~bpo([0-9]+)\+|\+deb([0-9]+)u).*/\2\3/p' <<<"$version")
        if [[ $version == *~bpo$number+* ]]; then
            upload=$(codename_of "$number")-backports || unknown "for $version (UNRELEASED)"
        elif [ -n "$number" ]; then
            upload=$(codename_of "$number") || unknown "for $version (UNRELEASED)"
        else
            upload=$(dpkg-parsechangelog -l "$changelog" --offset 1 --count 1 -SDistribution)
            [[ -n $upload && $upload != UNRELEASED ]] || upload=unstable
        fi
        release_entry "$1"
    fi
    added=
    case $upload in
    unstable | sid) root=unstable ;;
    # Its Release file's NotAutomatic gives experimental apt's priority 1:
    # a package unstable has comes from unstable.
    experimental) root=unstable added=experimental ;;
    # mmdebstrap adds a stable release's updates and security suites itself.
    *-security) root=$(served_release "${upload%-security}") ;;
    *-backports) root=$(served_release "${upload%-backports}") added=$upload ;;
    *) root=$(served_release "$upload") ;;
    esac
    echo "greet $version ($upload): the root of $root${added:+, with $added}"
}

served_release() {  # served_release CODENAME: CODENAME where the mirror serves it
    grep -qx -- "$1" <<<"$served" || unknown "$upload"
    echo "$1"
}

unknown() {  # unknown VALUE: stops on a distribution it does not know
    echo "buildd.sh knows no distribution $1: it builds unstable (sid), experimental," \
        "UNRELEASED, and CODENAME, CODENAME-security and CODENAME-backports for the releases" \
        "distro-info supports: ${served//$'\n'/ }" >&2
    exit 2
}

# release_entry SOURCES: dch -r's entry in SOURCES for the upload.
release_entry() {
    dch_in "$1" --release --distribution "$upload" --force-distribution ""
}

# dch_in SOURCES ARGUMENTS...: dch in SOURCES, by the latest entry's
# maintainer, opening no editor; its output shown where it fails.
dch_in() {
    local maintainer
    maintainer=$(dpkg-parsechangelog -l "$1"/debian/changelog -SMaintainer)
    (cd "$1" && DEBEMAIL=$maintainer EDITOR=true VISUAL=true logged "${1%/greet}".dch.log dch "${@:2}" </dev/null)
}

# The options of the root: the suite added to its release comes from
# mmdebstrap's own line for that release, before apt's first update (the
# hook's argument, $1, is the root).
mmdebstrap_options() {
    # shellcheck disable=SC2054 # mmdebstrap's list of packages
    options=(--quiet --variant=buildd --aptopt='Acquire::Check-Valid-Until "false"'
        --include=lintian,blhc)
    [ -z "$added" ] || options+=(--setup-hook="$(added_suite_hook)")
}
added_suite_hook() {
    # shellcheck disable=SC2016 # the root, $1, is the hook's
    printf '%s\n' 'sed -n "s/^\(deb [^ ]* \)'"$root"' /\1'"$added"' /p" "$1"/etc/apt/sources.list \
        >"$1"/etc/apt/sources.list.d/added.list && [ -s "$1"/etc/apt/sources.list.d/added.list ]'
}

no_root() {  # no_root: stops, as mmdebstrap cannot make the root
    local asked=$root
    [ "$root" = unstable ] || asked+=" (and the updates and security suites mmdebstrap adds to it)"
    echo "mmdebstrap cannot make the root of $asked${added:+, with $added}" >&2
    exit 1
}

# The hook is named from the sources' folder, so that mmdebstrap runs it as
# it is, with the root as its argument. A failure before the first
# customize hook is the root's; after it, the builds' (they say so).
make_root() {
    mmdebstrap_options
    (cd "$source_dir" && mmdebstrap "${options[@]}" --customize-hook="touch $work/root-made" \
        --customize-hook="copy-in $work/build /srv" --customize-hook=.ci/helpers/buildd_in_root.sh \
        "$root" /dev/null) || { [ -e "$work"/root-made ] || no_root; exit 1; }
}

resolve_uploads() {
    local stable number forms=() form pids=() i failed=0
    stable=$(debian-distro-info --stable)
    number=$(debian-distro-info --series="$stable" --release)
    release=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
    # Each upload: dch's arguments for its entry.
    forms=("-i -D unstable" "-i" "-b -v $release~bpo$number+1 -D UNRELEASED"
        "-v $release+deb${number}u1 -D UNRELEASED" "-i -D experimental")
    for stable in $served; do
        [ "$stable" != "$(debian-distro-info --testing)" ] || continue
        number=$(debian-distro-info --series="$stable" --release)
        forms+=("-v $release+deb${number}u1 -D $stable" "-v $release+deb${number}u1 -D $stable-security"
            "-b -v $release~bpo$number+1 -D $stable-backports")
    done
    # Each upload mapped to its root, by its own entry; the build
    # dependencies, which no entry changes, resolved once in each root, all
    # at once, each root's output in order.
    local roots=() suites=() root added upload
    for form in "${forms[@]}"; do
        map_form "$form"
        [[ " ${roots[*]} " == *" $root:$added "* ]] || roots+=("$root:$added")
        suites+=("$root:$added:$upload")
    done
    for root in "${roots[@]}"; do
        added=${root#*:} root=${root%%:*}
        resolve_in_root "$work/skeleton-$root-$added" >"$work/$root-$added.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!roots[@]}"; do
        wait "${pids[i]}" || failed=1
        cat "$work/${roots[i]/:/-}.log"
    done
    [ "$failed" = 0 ] || { echo "a root or its build dependencies fail (above)"; exit 1; }
    # Each upload's own suite is among its root's sources.
    for upload in "${suites[@]}"; do
        root=${upload%:*}
        upload=${upload##*:}
        grep -qs -- "^deb [^ ]* $upload " "$work/skeleton-${root/:/-}"/etc/apt/sources.list \
            "$work/skeleton-${root/:/-}"/etc/apt/sources.list.d/*.list ||
            { echo "the root of ${root%%:*} has no suite $upload"; exit 1; }
    done
    echo "ok: each upload's suite is among its root's sources"
}

map_form() {  # map_form DCH_ARGUMENTS: in a copy of the sources of its own
    local dir=$work/${1//[^a-z0-9]/_}/greet
    echo "---- dch $1 ----"
    mkdir "${dir%/greet}" && cp -r "$work"/build/greet "$dir"
    # shellcheck disable=SC2086 # dch's arguments
    dch_in "$dir" $1 --force-distribution "Check of the upload's root."
    map_upload "$dir"
}

# resolve_in_root SKELETON: mmdebstrap's simulation of the root leaves in
# SKELETON the skeleton of its apt, where the added suite is added as the
# hook adds it, and apt resolves the build dependencies of the sources,
# lintian and blhc there.
resolve_in_root() {
    local skeleton=$1 apt trusted trusted_parts
    echo "---- the root of $root${added:+, with $added} ----"
    mmdebstrap_options
    mmdebstrap "${options[@]}" --simulate "$root" "$skeleton" || no_root
    [ -z "$added" ] || sh -c "$(added_suite_hook)" hook "$skeleton" || no_root
    # The keys are this machine's, as mmdebstrap's are.
    eval "$(apt-config shell trusted Dir::Etc::trusted/f trusted_parts Dir::Etc::trustedparts/d)"
    apt=(-o Dir="$skeleton" -o Dir::State::Status="$skeleton"/var/lib/dpkg/status
        -o Dir::Etc::Trusted="$trusted" -o Dir::Etc::TrustedParts="$trusted_parts"
        -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" update --quiet=2 || no_root
    logged "$skeleton".log apt-get "${apt[@]}" build-dep --simulate "$work"/build/greet
    logged "$skeleton".log apt-get "${apt[@]}" install --simulate lintian blhc
    echo "ok: apt resolves the build dependencies, lintian and blhc"
}

main "$@"
