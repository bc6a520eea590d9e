#!/usr/bin/env bash
# Checks the Debian packages that the deb target built in DEB_DIR: the
# package and its -dbgsym are there, this machine's lintian finds no error
# (an older one predates some of what greet uses; unstable's, which the
# archive runs, is the gate in tests/ci/buildd.sh), every ar
# member and every file in them is dated by the changelog's latest entry,
# and dpkg installs greet into an empty root, where it greets, and removes it
# again (as root), where the package is for this machine's architecture.
# usage: deb.sh DEB_DIR
set -euo pipefail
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

status=0
lintian -I --pedantic --fail-on error "${changes[0]}" >"$deb_dir"/lintian.log 2>&1 || status=$?
grep -v '^running with root privileges' "$deb_dir"/lintian.log || true
lintian_version=$(dpkg-query -Wf '${Version}' lintian)
[ "$status" -eq 0 ] || { echo "lintian $lintian_version fails ${changes[0]} (exit $status)"; exit 1; }
echo "ok: lintian $lintian_version reports no error"

released=$(dpkg-parsechangelog -l "$deb_dir"/greet-*/debian/changelog -STimestamp)
for package in "$deb_dir"/*.deb; do
    # The members' times, as ar says them, and the files' in the data member.
    times=$( (TZ=UTC ar tv "$package" | awk '{ print $4, $5, $6, $7 }'
        dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }') |
        sort -u | while read -r time; do date -u -d "$time" +%s; done | sort -u)
    [ "$times" = "$released" ] ||
        { echo "$package holds times other than $released:" "${times//$'\n'/ }"; exit 1; }
done
echo "ok: every member and file dated $(date -u -d @"$released")"

arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "ok: greet $arch, a foreign package, is not installed here"
    exit
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates
touch "$root"/var/lib/dpkg/status
dpkg --root="$root" --log=/dev/null -i "$deb" >"$deb_dir"/dpkg.log 2>&1 ||
    { cat "$deb_dir"/dpkg.log; exit 1; }
[ "$(chroot "$root" /usr/bin/greet)" = "Hello, World!" ]
dpkg --root="$root" --log=/dev/null -P greet >>"$deb_dir"/dpkg.log 2>&1 ||
    { cat "$deb_dir"/dpkg.log; exit 1; }
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || { printf 'left after dpkg -P greet:\n%s\n' "$left"; exit 1; }
echo "ok: $(dpkg-deb -f "$deb" Package Version Architecture | cut -d' ' -f2 | tr '\n' ' ')installed, run and purged"
