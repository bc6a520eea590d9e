#!/usr/bin/env bash
# Checks each build of greet's Debian packages in DEB_DIR, wherever it was
# made (the deb target's build/deb, the folder above a tree that
# dpkg-buildpackage, debuild or gbp built), by the packages its .changes
# names: the package and its -dbgsym are there, this machine's lintian finds
# no error, run by .ci/helpers/lintian.sh (the gate of every tag, with the
# lintian of the upload's own release, is .ci/buildd.sh's), every member and
# file is dated by the latest entry, greet names the musl installed here, and
# dpkg installs greet into an empty root, where it passes
# tests/helpers/check_behaviours.sh, and removes it again, where the package
# is for this machine's architecture. That needs root: for another user it
# cannot run, and is skipped or failed as HACKING.md says (Tests that cannot
# run). It reads nothing in DEB_DIR but the .changes and what they name, and
# writes nothing there.
# usage: deb.sh DEB_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
help_if_asked "$@"
require_packages lintian binutils
# The tools' words and dates, untranslated.
export LC_ALL=C
deb_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

packages_of() {  # packages_of CHANGES: the .deb files in its Files field
    awk '/^[^ ]/ { files = $1 == "Files:" } files && $NF ~ /[.]deb$/ { print $NF }' "$1"
}

check_packages() {  # check_packages CHANGES
    local changes=$1 packages deb dbgsym package
    echo "---- $changes ----"
    packages=$(packages_of "$changes")
    deb=$(grep '^greet_' <<<"$packages") || true
    dbgsym=$(grep '^greet-dbgsym_' <<<"$packages") || true
    if [ -z "$deb" ] || [ -z "$dbgsym" ]; then
        echo "$changes names no greet and greet-dbgsym packages, but:" "${packages//$'\n'/ }"
        exit 1
    fi
    deb=$deb_dir/$deb dbgsym=$deb_dir/$dbgsym
    for package in "$deb" "$dbgsym"; do
        [ -f "$package" ] || { echo "missing: $package"; exit 1; }
    done

    local lintian_version
    lintian_version=$(dpkg-query -Wf '${Version}' lintian)
    logged "$scratch"/lintian.log "$source_dir"/.ci/helpers/lintian.sh -I --pedantic --fail-on error \
        "$changes" || { echo "lintian $lintian_version fails $changes"; exit 1; }
    grep -v '^running with root privileges' "$scratch"/lintian.log || true
    echo "ok: lintian $lintian_version reports no error"

    # dpkg-buildpackage sets SOURCE_DATE_EPOCH to the changelog's latest
    # entry, whose date the .changes carries: dpkg-deb dates every ar member
    # by it, and debian/rules every file, whatever the build's clock.
    local released release_date release_time members listing day clock path
    released=$(date -u -d "$(sed -n 's/^Date: //p' "$changes")" +%s)
    release_date=$(date -u -d @"$released")
    # As tar --full-time writes it, in UTC.
    release_time=$(date -u -d @"$released" '+%F %T')
    for package in "$deb" "$dbgsym"; do
        # The members' times, which ar tv says to the minute only, as ar xo
        # keeps them.
        rm -rf "$scratch"/members
        mkdir "$scratch"/members
        ar xo --output="$scratch"/members "$package"
        members=$(stat -c %Y "$scratch"/members/* | sort -u)
        [ "$members" = "$released" ] ||
            { echo "$package has members dated other than $release_date:" "${members//$'\n'/ }"; exit 1; }
        listing=$(dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time)
        while read -r _ _ _ day clock path _; do
            [ "$day $clock" = "$release_time" ] ||
                { echo "$package holds $path dated $day $clock, not $release_date"; exit 1; }
        done <<<"$listing"
    done
    echo "ok: every member and every file dated $release_date"

    local arch musl built_using root
    arch=$(dpkg-deb -f "$deb" Architecture)
    # A binNMU rebuilds against the musl of its day, and says which.
    # shellcheck disable=SC2016 # dpkg-query's own fields
    musl=$(dpkg-query -Wf '${source:Package} (= ${source:Version})' "musl-dev:$arch")
    built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
    [ "$built_using" = "$musl" ] || { echo "greet is Static-Built-Using $built_using, not $musl"; exit 1; }
    echo "ok: Static-Built-Using $musl, the musl here"

    if [ "$arch" != "$this_arch" ]; then
        echo "ok: greet $arch, a foreign package, is not installed here"
        return
    fi
    if [ "$(id -u)" -ne 0 ]; then
        "$source_dir"/tests/helpers/cannot_run.sh \
            "not root: dpkg --root and chroot need it to install and run greet in an empty root" ||
            [ $? -eq 77 ] || exit 1
        return
    fi
    root=$scratch/root
    rm -rf "$root"
    mkdir -p "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates
    touch "$root"/var/lib/dpkg/status
    logged "$scratch"/dpkg.log dpkg --root="$root" --log=/dev/null -i "$deb" || exit 1
    "$source_dir"/tests/helpers/check_behaviours.sh chroot "$root" /usr/bin/greet
    logged "$scratch"/dpkg.log dpkg --root="$root" --log=/dev/null -P greet || exit 1
    left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
    [ -z "$left" ] || { printf 'left after dpkg -P greet:\n%s\n' "$left"; exit 1; }
    echo "ok: $(dpkg-deb -f "$deb" Package Version Architecture | cut -d' ' -f2 | tr '\n' ' ')installed, run and purged"
}

# Each binary build is checked: a folder may hold several, of other
# versions or architectures, and a source build's .changes names no package.
builds=()
for changes in "$deb_dir"/greet_*.changes; do
    if [ -f "$changes" ] && [ -n "$(packages_of "$changes")" ]; then
        builds+=("$changes")
    fi
done
[ ${#builds[@]} -gt 0 ] ||
    { echo "$deb_dir holds no greet_*.changes that names packages: no build of greet to check"; exit 1; }
# Each build is checked against the musl of its architecture installed here.
architectures=$(sed -n 's/^Architecture: //p' "${builds[@]}" | tr ' ' '\n' | sort -u)
mapfile -t musl_packages < <(grep -vx -e source -e all <<<"$architectures" | sed 's/^/musl-dev:/')
require_packages "${musl_packages[@]}"
this_arch=$(dpkg --print-architecture)
for changes in "${builds[@]}"; do
    check_packages "$changes"
done
