#!/usr/bin/env bash
# Checks the Debian packages that the deb target built in DEB_DIR: the
# package and its -dbgsym are there, this machine's lintian finds no error
# (an older one predates some of what greet uses; unstable's, which the
# archive runs, is the gate in .ci/buildd.sh), their times are dpkg-deb's,
# greet names the musl installed here, and dpkg installs greet into an empty
# root, where it passes tests/helpers/check_behaviours.sh, and removes it
# again (as root), where the package is for this machine's architecture.
# usage: deb.sh DEB_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
# The tools' words and dates, untranslated.
export LC_ALL=C
deb_dir=$1
changes=("$deb_dir"/greet_*.changes)
[ -f "${changes[0]}" ] || { echo "no greet_*.changes in $deb_dir"; exit 1; }
version_arch=$(basename "${changes[0]}" .changes)
version_arch=${version_arch#greet_}
deb=$deb_dir/greet_$version_arch.deb
for package in "$deb" "$deb_dir/greet-dbgsym_$version_arch.deb"; do
    [ -f "$package" ] || { echo "missing: $package"; exit 1; }
done

# Lintian takes a backport's binNMU (~bpo12+1+b1), which the archive makes,
# for a backport numbered wrongly.
not_tags=()
if [[ $version_arch =~ ~bpo[0-9]+\+[0-9]+\+b[0-9]+_ ]]; then
    not_tags=(--suppress-tags backports-upload-has-incorrect-version-number)
fi
lintian_version=$(dpkg-query -Wf '${Version}' lintian)
logged "$deb_dir"/lintian.log lintian -I --pedantic --fail-on error "${not_tags[@]}" "${changes[0]}" ||
    { echo "lintian $lintian_version fails ${changes[0]}"; exit 1; }
grep -v '^running with root privileges' "$deb_dir"/lintian.log || true
echo "ok: lintian $lintian_version reports no error"

# dpkg-deb dates every ar member by SOURCE_DATE_EPOCH, the changelog's latest
# entry, and clamps each file's time to it: what the build made is dated by
# it, and a file copied with its time (the copyright file, say) may keep an
# older one, its source's: a binNMU built from a .dsc keeps the release's.
sources=("$deb_dir"/greet-*/)
released=$(dpkg-parsechangelog -l "${sources[0]}"debian/changelog -STimestamp)
source_times=$(find "${sources[0]}" -printf '%Ts\n' | sort -u)
seconds() { while read -r time; do date -u -d "$time" +%s || exit; done | sort -u; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for package in "$deb_dir"/*.deb; do
    # The members' times, which ar tv says to the minute only, as ar xo
    # keeps them, and the files' in the data member.
    rm -rf "$scratch"/members
    mkdir "$scratch"/members
    ar xo --output="$scratch"/members "$package"
    members=$(stat -c %Y "$scratch"/members/* | sort -u)
    [ "$members" = "$released" ] ||
        { echo "$package has members dated other than $released:" "${members//$'\n'/ }"; exit 1; }
    files=$(dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time |
        awk '{ print $4, $5 }' | seconds)
    for time in $files; do
        [ "$time" -eq "$released" ] || { [ "$time" -lt "$released" ] &&
            grep -qxF "$time" <<<"$source_times"; } ||
            { echo "$package holds a file dated $time, neither $released nor a source's older time"
                exit 1; }
    done
done
echo "ok: every member dated $(date -u -d @"$released"), every file then or as its source"

arch=$(dpkg-deb -f "$deb" Architecture)
# A binNMU rebuilds against the musl of its day, and says which.
# shellcheck disable=SC2016 # dpkg-query's own fields
musl=$(dpkg-query -Wf '${source:Package} (= ${source:Version})' "musl-dev:$arch")
built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
[ "$built_using" = "$musl" ] || { echo "greet is Static-Built-Using $built_using, not $musl"; exit 1; }
echo "ok: Static-Built-Using $musl, the musl here"

this_arch=$(dpkg --print-architecture)
if [ "$arch" != "$this_arch" ]; then
    echo "ok: greet $arch, a foreign package, is not installed here"
    exit
fi
root=$scratch/root
mkdir -p "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates
touch "$root"/var/lib/dpkg/status
logged "$deb_dir"/dpkg.log dpkg --root="$root" --log=/dev/null -i "$deb" || exit 1
"$source_dir"/tests/helpers/check_behaviours.sh chroot "$root" /usr/bin/greet
logged "$deb_dir"/dpkg.log dpkg --root="$root" --log=/dev/null -P greet || exit 1
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || { printf 'left after dpkg -P greet:\n%s\n' "$left"; exit 1; }
echo "ok: $(dpkg-deb -f "$deb" Package Version Architecture | cut -d' ' -f2 | tr '\n' ' ')installed, run and purged"
