#!/usr/bin/env bash
# Builds greet as Debian's archive builds the upload that debian/changelog's
# latest entry makes, in the root the archive uses for its distribution,
# which mmdebstrap makes with debian/control's build dependencies, lintian
# and blhc; .ci/helpers/buildd_in_root.sh, its hook, says what is built
# there and how that release's lintian judges it. An UNRELEASED entry is
# built as the upload that dch -r makes of it, or for a stable update of a
# release in long-term support (LTS) as its security upload. The releases it
# knows are those that distro-info says Debian supports, and those in LTS,
# which take security uploads only: their stable updates have ended, and
# the backports team closed backports to LTS releases.
# The mirror may serve a snapshot of the archive whose Release files are
# past their Valid-Until date, so that date is not checked.
#
# With --resolve, no root is made: for each upload a maintainer may make of
# the release (unstable; UNRELEASED as dch -i writes it, and as a backport's
# and a stable update's version; experimental; for each fully supported
# release but testing CODENAME, CODENAME-security and CODENAME-backports;
# for each LTS release CODENAME-security, and a stable update's version
# UNRELEASED), each written by dch atop a copy of the sources, it shows the
# root that upload maps to and that the upload's suite is among the root's;
# in each of those roots, apt resolves the build dependencies, lintian and
# blhc. It shows too that an LTS release's CODENAME and CODENAME-backports,
# and its backport's version UNRELEASED, are refused.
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
# The releases the mirror serves, by codename, but unstable and
# experimental: those distro-info supports, then those in LTS; each one's
# number, and the codename of each number.
supported=$(debian-distro-info --supported)
lts=$(debian-distro-info --lts)
testing=$(debian-distro-info --testing)
served=()
declare -A number_of=() codename_of=() in_lts=()
for codename in $supported $lts; do
    [[ $codename != @(sid|experimental) ]] || continue
    served+=("$codename")
    number_of[$codename]=$(debian-distro-info --series="$codename" --release)
    codename_of[${number_of[$codename]}]=$codename
done
for codename in $lts; do in_lts[$codename]=1; done
[ ${#served[@]} -gt 0 ] || { echo "distro-info names no supported Debian release" >&2; exit 2; }
# mmdebstrap's options for every root.
# shellcheck disable=SC2054 # mmdebstrap's list of packages
root_options=(--quiet --variant=buildd --aptopt='Acquire::Check-Valid-Until "false"'
    --include=lintian,blhc)

main() {
    local changelog=$work/build/greet/debian/changelog mapping distribution suite added entry version
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$work"/build/greet
    if [ -n "$resolve" ]; then
        resolve_uploads
        return
    fi
    mapping=$(map_upload "$changelog") || exit
    read -r distribution suite added <<<"$mapping"
    entry=$(dpkg-parsechangelog -l "$changelog" -SDistribution)
    [ "$entry" != UNRELEASED ] ||
        dch_in "$work"/build/greet --release --distribution "$distribution" --force-distribution ""
    version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
    echo "greet $version ($distribution): the root of $suite${added:+, with $added}"
    mkdir "$work"/build/other
    for deb_dir in "${@:2}"; do
        cp "$deb_dir"/*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$work"/build/other/
    done
    make_root "$suite" "$added"
}

# map_upload CHANGELOG: the upload that CHANGELOG's latest entry makes, as
# the archive takes it, in one line: its distribution (an UNRELEASED entry's
# as dch -r would name it), the suite its root is made of, and the suite
# added to that root, if any. Called in $(...), where set -e is off, each
# command returns on its failure; it exits 2 on an upload the archive does
# not take.
map_upload() {
    local distribution version number codename
    distribution=$(dpkg-parsechangelog -l "$1" -SDistribution) || return
    if [ "$distribution" = UNRELEASED ]; then
        # As dch -r picks it: from a backport's or a stable update's version,
        # else the entry below's distribution, else unstable; but for a
        # stable update of an LTS release, which dch -r names by the release
        # alone, its security suite, where LTS takes it.
        version=$(dpkg-parsechangelog -l "$1" -SVersion) || return
        number=$(sed -nE 's/.*(~bpo([0-9]+)\+|\+deb([0-9]+)u).*/\2\3/p' <<<"$version") || return
        if [ -z "$number" ]; then
            distribution=$(dpkg-parsechangelog -l "$1" --offset 1 --count 1 -SDistribution) || return
            [[ -n $distribution && $distribution != UNRELEASED ]] || distribution=unstable
        elif [ -z "${codename_of[$number]:-}" ]; then
            unknown "for $version (UNRELEASED)"
        elif [[ $version == *~bpo$number+* ]]; then
            distribution=${codename_of[$number]}-backports
        elif [ -n "${in_lts[${codename_of[$number]}]:-}" ]; then
            distribution=${codename_of[$number]}-security
        else
            distribution=${codename_of[$number]}
        fi
    fi
    codename=${distribution%-security} codename=${codename%-backports}
    case $distribution in
    unstable | sid) echo "$distribution unstable" ;;
    # Its Release file's NotAutomatic gives experimental apt's priority 1:
    # a package unstable has comes from unstable.
    experimental) echo "experimental unstable experimental" ;;
    *)
        [ -n "${number_of[$codename]:-}" ] || unknown "$distribution"
        [[ -z ${in_lts[$codename]:-} || $distribution == "$codename"-security ]] ||
            security_only "$codename" "$distribution"
        # mmdebstrap adds a stable release's updates and security suites
        # itself.
        case $distribution in
        *-backports) echo "$distribution $codename $distribution" ;;
        *) echo "$distribution $codename" ;;
        esac
        ;;
    esac
}

unknown() {  # unknown VALUE: stops on a distribution it does not know
    local codename codenames=() lts_codenames=()
    for codename in "${served[@]}"; do
        if [ -n "${in_lts[$codename]:-}" ]; then lts_codenames+=("$codename"); else codenames+=("$codename"); fi
    done
    echo "buildd.sh knows no distribution $1: it builds unstable (sid), experimental," \
        "UNRELEASED, CODENAME, CODENAME-security and CODENAME-backports for the releases" \
        "distro-info supports (${codenames[*]}), and CODENAME-security for those in LTS" \
        "(${lts_codenames[*]})" >&2
    exit 2
}

security_only() {  # security_only CODENAME DISTRIBUTION: stops on an upload LTS does not take
    echo "buildd.sh builds no $2: $1 is in long-term support (LTS), which takes security" \
        "uploads only, to $1-security with a +deb${number_of[$1]}uN version" >&2
    exit 2
}

# dch_in SOURCES ARGUMENTS...: dch in SOURCES, by the latest entry's
# maintainer, opening no editor; its output shown where it fails.
dch_in() {
    local maintainer
    maintainer=$(dpkg-parsechangelog -l "$1"/debian/changelog -SMaintainer) || return
    (cd "$1" && DEBEMAIL=$maintainer EDITOR=true VISUAL=true logged "${1%/greet}".dch.log dch "${@:2}" </dev/null)
}

no_root() {  # no_root SUITE ADDED: stops, as mmdebstrap cannot make that root
    local asked=$1
    [ "$1" = unstable ] || asked+=" (and the updates and security suites mmdebstrap adds to it)"
    echo "mmdebstrap cannot make the root of $asked${2:+, with $2}" >&2
    exit 1
}

# make_root SUITE ADDED: the root of SUITE, with the suite ADDED if any,
# and the builds in it. The hooks are named from the sources' folder, so
# that mmdebstrap runs buildd_in_root.sh as it is, with the root as its
# argument, and add_suite.sh by sh, with the root as "$1". A failure
# before the first customize hook is the root's; after it, the builds'
# (they say so).
make_root() {
    local suite=$1 added=$2 hooks=()
    [ -z "$added" ] || hooks=(--setup-hook=".ci/helpers/add_suite.sh \"\$1\" $suite $added")
    (cd "$source_dir" && mmdebstrap "${root_options[@]}" "${hooks[@]}" \
        --customize-hook="touch $work/root-made" --customize-hook="copy-in $work/build /srv" \
        --customize-hook=.ci/helpers/buildd_in_root.sh "$suite" /dev/null) ||
        { [ -e "$work"/root-made ] || no_root "$suite" "$added"; exit 1; }
}

resolve_uploads() {
    local stable number version codename forms=() refused=() form dir
    local mapping mappings=() distribution suite added root_suites pids=() i=0 failed=0 status
    stable=$(debian-distro-info --stable)
    number=${number_of[$stable]}
    version=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SVersion)
    # Each upload: dch's arguments for its entry.
    forms=("-i -D unstable" "-i" "-b -v $version~bpo$number+1 -D UNRELEASED"
        "-v $version+deb${number}u1 -D UNRELEASED" "-i -D experimental")
    for codename in "${served[@]}"; do
        [ "$codename" != "$testing" ] || continue
        number=${number_of[$codename]}
        if [ -n "${in_lts[$codename]:-}" ]; then
            forms+=("-v $version+deb${number}u1 -D $codename-security"
                "-v $version+deb${number}u1 -D UNRELEASED")
            refused+=("-v $version+deb${number}u1 -D $codename"
                "-b -v $version~bpo$number+1 -D $codename-backports"
                "-b -v $version~bpo$number+1 -D UNRELEASED")
        else
            forms+=("-v $version+deb${number}u1 -D $codename"
                "-v $version+deb${number}u1 -D $codename-security"
                "-b -v $version~bpo$number+1 -D $codename-backports")
        fi
    done
    # Each upload mapped to its root, by its own entry.
    for form in "${forms[@]}"; do
        dir=$work/${form//[^a-z0-9]/_}/greet
        new_entry "$dir" "$form"
        mapping=$(map_upload "$dir"/debian/changelog) || exit
        read -r distribution suite added <<<"$mapping"
        echo "dch $form: $distribution, the root of $suite${added:+, with $added}"
        mappings+=("$mapping")
    done
    # Each upload the archive does not take refused with status 2.
    for form in "${refused[@]}"; do
        dir=$work/${form//[^a-z0-9]/_}/greet
        new_entry "$dir" "$form"
        status=0
        (map_upload "$dir"/debian/changelog) >"$work"/refused.log 2>&1 || status=$?
        if [ "$status" != 2 ] || ! grep -q "is in long-term support" "$work"/refused.log; then
            cat "$work"/refused.log
            echo "dch $form: not refused as LTS (exit $status)"
            exit 1
        fi
        echo "dch $form: refused ($(cat "$work"/refused.log))"
    done
    # The build dependencies, which no entry changes, resolved once in each
    # root, all at once, each root's output in order.
    root_suites=$(printf '%s\n' "${mappings[@]}" | cut -d ' ' -f 2- | sort -u)
    while read -r suite added; do
        resolve_in_root "$suite" "$added" >"$work/resolve-$suite${added:+-$added}.log" 2>&1 &
        pids+=($!)
    done <<<"$root_suites"
    while read -r suite added; do
        wait "${pids[i++]}" || failed=1
        cat "$work/resolve-$suite${added:+-$added}.log"
    done <<<"$root_suites"
    [ "$failed" = 0 ] || { echo "a root or its build dependencies fail (above)"; exit 1; }
    # Each upload's own suite is among its root's sources.
    for mapping in "${mappings[@]}"; do
        read -r distribution suite added <<<"$mapping"
        dir=$work/skeleton-$suite${added:+-$added}
        grep -qs -- "^deb [^ ]* $distribution " "$dir"/etc/apt/sources.list \
            "$dir"/etc/apt/sources.list.d/*.list ||
            { echo "the root of $suite${added:+, with $added} has no suite $distribution"; exit 1; }
    done
    echo "ok: each upload's suite is among its root's sources"
}

# new_entry DIR DCH_ARGUMENTS: in DIR, a copy of the sources, with dch's
# entry.
new_entry() {
    mkdir "${1%/greet}"
    cp -r "$work"/build/greet "$1"
    # shellcheck disable=SC2086 # dch's arguments
    dch_in "$1" $2 --force-distribution "Check of the upload's root."
}

# resolve_in_root SUITE ADDED: mmdebstrap's simulation of the root leaves
# in its skeleton folder the skeleton of its apt, where the suite ADDED is
# added as the hook adds it, and apt resolves the build dependencies of
# the sources, lintian and blhc there.
resolve_in_root() {
    local suite=$1 added=$2 skeleton=$work/skeleton-$1${2:+-$2} apt trusted trusted_parts config
    echo "---- the root of $suite${added:+, with $added} ----"
    mmdebstrap "${root_options[@]}" --simulate "$suite" "$skeleton" || no_root "$suite" "$added"
    [ -z "$added" ] || "$source_dir"/.ci/helpers/add_suite.sh "$skeleton" "$suite" "$added" ||
        no_root "$suite" "$added"
    # The keys are this machine's, as mmdebstrap's are.
    config=$(apt-config shell trusted Dir::Etc::trusted/f trusted_parts Dir::Etc::trustedparts/d)
    eval "$config"
    apt=(-o Dir="$skeleton" -o Dir::State::Status="$skeleton"/var/lib/dpkg/status
        -o Dir::Etc::Trusted="$trusted" -o Dir::Etc::TrustedParts="$trusted_parts"
        -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" update --quiet=2 || no_root "$suite" "$added"
    logged "$skeleton".log apt-get "${apt[@]}" build-dep --simulate "$work"/build/greet
    logged "$skeleton".log apt-get "${apt[@]}" install --simulate lintian blhc
    echo "ok: apt resolves the build dependencies, lintian and blhc"
}

main "$@"
