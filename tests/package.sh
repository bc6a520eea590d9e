#!/usr/bin/env bash
# Builds the .deb and the tarball from a build tree, checks what they hold
# and that lintian accepts the .deb, and installs the .deb into an empty
# root with dpkg (as root) to run greet.
# usage: package.sh BUILD_DIR SOURCE_DIR STATIC(0|1) OPTIMISED(0|1) RELEASED
# RELEASED: the latest changelog entry's date, in seconds since the epoch.
# GREET_NO_LINTIAN and GREET_NOT_ROOT in the environment: the reasons to
# give when lintian is missing or dpkg cannot install.
set -euo pipefail
build_dir=$1 source_dir=$2 static=$3 optimised=$4 released=$5
cannot_run=()  # what could not be checked here, said at the end
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build_dir"/CPackConfig.cmake -B "$work" -G "DEB;TGZ" >/dev/null
deb=$(echo "$work"/greet_*.deb)
tarball=$(echo "$work"/greet-*.tar.gz)

for field in Package Version Architecture Maintainer Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "no $field in $deb"; exit 1; }
done
# Only a static-pie executable needs the lintian override.
override=()
[ "$static" = 0 ] || override=(./usr/share/lintian/overrides/greet)
diff <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }') <(printf '%s\n' ./usr/bin/greet \
    ./usr/share/doc/greet/changelog.gz ./usr/share/doc/greet/copyright "${override[@]}" \
    ./usr/share/man/man1/greet.1.gz)
diff <(tar -tzf "$tarball" | grep -v '/$' | cut -d/ -f2- | sort) - <<'LIST'
bin/greet
share/doc/greet/LICENSE
share/man/man1/greet.1
LIST
dpkg-deb -x "$deb" "$work"/unpacked
doc=$work/unpacked/usr/share/doc/greet
gzip -dc "$work"/unpacked/usr/share/man/man1/greet.1.gz | cmp - "$source_dir"/man/greet.1
gzip -dc "$doc"/changelog.gz | cmp - "$source_dir"/changelog
# The manual page is dated as the release is.
page_date=$(sed -n 's/^\.Dd //p' "$source_dir"/man/greet.1)
[ "$(date -u -d @"$released" +%F)" = "$(date -u -d "$page_date" +%F)" ] ||
    { echo "man/greet.1 is dated $page_date, the release $(date -u -d @"$released" +%F)"; exit 1; }
grep -q '^License: Expat$' "$doc"/copyright

if [ "$optimised" = 0 ]; then
    # Without the optimiser there is no _FORTIFY_SOURCE, and lintian says so.
    echo "skipped: lintian, on a debug build that is never shipped"
elif command -v lintian >/dev/null; then
    # Any tag at all, down to the pedantic ones, is a finding.
    status=0
    lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" >"$work"/lintian.log 2>&1 ||
        status=$?
    grep -v '^running with root privileges' "$work"/lintian.log || true
    [ "$status" -eq 0 ] || { echo "lintian fails $deb (exit $status)"; exit 1; }
    echo "ok: lintian -I --pedantic reports no tag"
else
    cannot_run+=("$GREET_NO_LINTIAN")
fi

if [ "$(id -u)" -eq 0 ]; then
    root=$work/root
    mkdir -p "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates
    touch "$root"/var/lib/dpkg/status
    # A dynamically linked build depends on libraries the empty root lacks.
    force=()
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || force=(--force-depends)
    dpkg --root="$root" --log=/dev/null "${force[@]}" -i "$deb" >"$work"/dpkg.log 2>&1 ||
        { cat "$work"/dpkg.log; exit 1; }
    greet=$root/usr/bin/greet
else
    cannot_run+=("$GREET_NOT_ROOT (greet was run unpacked instead)")
    greet=$work/unpacked/usr/bin/greet
fi
[ "$("$greet")" = "Hello, World!" ]
echo "ok: $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')"
[ ${#cannot_run[@]} -eq 0 ] || exec "$(dirname "$0")"/cannot_run.sh "$(IFS=';'; echo "${cannot_run[*]}")"
