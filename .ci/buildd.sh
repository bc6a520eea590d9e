#!/usr/bin/env bash
# Builds greet as Debian's archive builds the upload that debian/changelog's
# latest entry makes, in the root the archive uses for its distribution,
# which mmdebstrap makes with debian/control's build dependencies, lintian,
# blhc and the packages of the commands run there;
# .ci/helpers/buildd_in_root.sh, its hook, says what is built there and how
# that release's lintian judges it. The upload and its root are those that
# .ci/helpers/upload_root.sh names: an UNRELEASED entry is built as the
# upload that dch -r makes of it, but a stable update of a release in
# long-term support (LTS) as its security upload; an upload the archive
# does not take stops it with status 2. The mirror may serve a snapshot of
# the archive whose Release files are past their Valid-Until date, so that
# date is not checked.
#
# With --resolve, no root is made: for each upload a maintainer may make of
# the release (unstable; UNRELEASED as dch -i writes it, and as a backport's
# and a stable update's version; experimental; for each fully supported
# release but testing CODENAME, CODENAME-security and CODENAME-backports;
# for each LTS release CODENAME-security, and a stable update's version
# UNRELEASED), each written by dch atop a copy of the sources, it shows the
# root that upload_root.sh maps it to and that the upload's suite is among
# the root's; in each of those roots, apt resolves the build dependencies
# and the root's packages. It shows too that upload_root.sh refuses an LTS
# release's CODENAME and CODENAME-backports, and its backport's version
# UNRELEASED.
#
# usage: buildd.sh SOURCE_DIR [DEB_DIR...]  with the packages of each DEB_DIR
#                                           (another architecture's, say) judged too
#        buildd.sh --resolve SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../tests/helpers/lib.sh
help_if_asked "$@"
# Those of mmdebstrap, its hooks (mount, unshare) and upload_root.sh.
require_packages mmdebstrap apt dpkg-dev devscripts distro-info mount util-linux
resolve=
if [ "${1:-}" = --resolve ]; then resolve=1; shift; fi
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The copy of the sources that is built, whose scripts are run.
sources=$work/build/greet
# The root's packages besides the build dependencies: lintian and blhc,
# and the package of each command that the hook and the scripts it runs
# call in the root, named rather than left to what a release's
# dependencies happen to bring.
root_packages=(lintian blhc apt dpkg-dev passwd util-linux mount binutils mawk)
# mmdebstrap's options for every root.
root_options=(--quiet --variant=buildd --aptopt='Acquire::Check-Valid-Until "false"'
    --include="${root_packages[*]}")

main() {
    local mapping distribution suite added entry version
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$sources"
    if [ -n "$resolve" ]; then
        resolve_uploads
        return
    fi
    mapping=$("$sources"/.ci/helpers/upload_root.sh "$sources"/debian/changelog)
    read -r distribution suite added <<<"$mapping"
    entry=$(dpkg-parsechangelog -l "$sources"/debian/changelog -SDistribution)
    [ "$entry" != UNRELEASED ] ||
        dch_in "$sources" --release --distribution "$distribution" --force-distribution ""
    version=$(dpkg-parsechangelog -l "$sources"/debian/changelog -SVersion)
    echo "greet $version ($distribution): the root of $suite${added:+, with $added}"
    mkdir "$work"/build/other
    for deb_dir in "${@:2}"; do
        cp "$deb_dir"/*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$work"/build/other/
    done
    make_root "$suite" "$added"
}

# dch_in SOURCES ARGUMENTS...: dch in SOURCES, by the latest entry's
# maintainer, opening no editor; its output shown where it fails.
dch_in() {
    local maintainer
    maintainer=$(dpkg-parsechangelog -l "$1"/debian/changelog -SMaintainer) || return
    DEBEMAIL=$maintainer EDITOR=true VISUAL=true logged "${1%/greet}".dch.log \
        env -C "$1" dch --no-conf "${@:2}" </dev/null || return
}

no_root() {  # no_root SUITE ADDED: stops, as mmdebstrap cannot make that root
    local asked=$1
    [ "$1" = unstable ] || asked+=" (and the updates and security suites mmdebstrap adds to it)"
    echo "mmdebstrap cannot make the root of $asked${2:+, with $2}" >&2
    exit 1
}

# make_root SUITE ADDED: the root of SUITE, with the suite ADDED if any,
# and the builds in it. mmdebstrap runs the hooks by sh, with the root as
# "$1": add_suite.sh from the copy of the sources, before apt's first
# update, and buildd_in_root.sh from that copy as it is in the root, where
# the copy-in puts it. A failure before the first customize hook is the
# root's; after it, the builds' (they say so).
make_root() {
    local suite=$1 added=$2 hooks=()
    [ -z "$added" ] || hooks=(--setup-hook="$sources/.ci/helpers/add_suite.sh \"\$1\" $suite $added")
    # shellcheck disable=SC2016 # "$1", the root, is sh's
    mmdebstrap "${root_options[@]}" "${hooks[@]}" \
        --customize-hook="touch $work/root-made" --customize-hook="copy-in $work/build /srv" \
        --customize-hook='"$1"/srv/build/greet/.ci/helpers/buildd_in_root.sh "$1"' "$suite" /dev/null ||
        { [ -e "$work"/root-made ] || no_root "$suite" "$added"; exit 1; }
}

resolve_uploads() {
    local releases testing stable number version codename served=() forms=() refused=() form dir
    local mapping mappings=() distribution suite added root_suites pids=() i=0 failed=0 status lts
    local -A number_of=() in_lts=()
    # The releases the mirror serves, as upload_root.sh knows them.
    releases=$("$sources"/.ci/helpers/upload_root.sh --releases)
    while read -r codename number lts; do
        served+=("$codename")
        number_of[$codename]=$number
        [ -z "$lts" ] || in_lts[$codename]=1
    done <<<"$releases"
    testing=$(debian-distro-info --testing)
    stable=$(debian-distro-info --stable)
    version=$(dpkg-parsechangelog -l "$sources"/debian/changelog -SVersion)
    # Each upload: dch's arguments for its entry.
    number=${number_of[$stable]}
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
        mapping=$("$sources"/.ci/helpers/upload_root.sh "$dir"/debian/changelog)
        read -r distribution suite added <<<"$mapping"
        echo "dch $form: $distribution, the root of $suite${added:+, with $added}"
        mappings+=("$mapping")
    done
    # Each upload the archive does not take refused, which status 2 alone
    # tells.
    for form in "${refused[@]}"; do
        dir=$work/${form//[^a-z0-9]/_}/greet
        new_entry "$dir" "$form"
        status=0
        "$sources"/.ci/helpers/upload_root.sh "$dir"/debian/changelog >"$work"/refused.log 2>&1 ||
            status=$?
        if [ "$status" != 2 ]; then
            cat "$work"/refused.log
            echo "dch $form: not refused (exit $status)"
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
    cp -r "$sources" "$1"
    # shellcheck disable=SC2086 # dch's arguments
    dch_in "$1" $2 --force-distribution "Check of the upload's root."
}

# resolve_in_root SUITE ADDED: mmdebstrap's simulation of the root leaves
# in its skeleton folder the skeleton of its apt, where the suite ADDED is
# added as the hook adds it, and apt resolves the build dependencies of
# the sources and the root's packages there.
resolve_in_root() {
    local suite=$1 added=$2 skeleton=$work/skeleton-$1${2:+-$2} apt config trusted='' trusted_parts=''
    echo "---- the root of $suite${added:+, with $added} ----"
    mmdebstrap "${root_options[@]}" --simulate "$suite" "$skeleton" || no_root "$suite" "$added"
    [ -z "$added" ] || "$sources"/.ci/helpers/add_suite.sh "$skeleton" "$suite" "$added" ||
        no_root "$suite" "$added"
    # The keys are this machine's, as mmdebstrap's are. apt-config names
    # only what apt has a value for: apt 3.0 has no Dir::Etc::trusted file.
    config=$(apt-config shell trusted Dir::Etc::trusted/f trusted_parts Dir::Etc::trustedparts/d)
    eval "$config"
    apt=(-o Dir="$skeleton" -o Dir::State::Status="$skeleton"/var/lib/dpkg/status
        -o Dir::Etc::TrustedParts="$trusted_parts"
        -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
    [ -z "$trusted" ] || apt+=(-o Dir::Etc::Trusted="$trusted")
    apt-get "${apt[@]}" update --quiet=2 || no_root "$suite" "$added"
    logged "$skeleton".log apt-get "${apt[@]}" build-dep --simulate "$sources"
    logged "$skeleton".log apt-get "${apt[@]}" install --simulate "${root_packages[@]}"
    echo "ok: apt resolves the build dependencies and ${root_packages[*]}"
}

main "$@"
