#!/usr/bin/env bash
# Checks .ci/helpers/upload_root.sh on a table of changelogs that it writes
# in WORK_DIR: each one's upload maps to its line, DISTRIBUTION SUITE
# [ADDED], with nothing on stderr, or is refused with status 2, nothing on
# stdout and its reason on stderr. The releases are those that distro-info
# names today: the stable one, and the latest in long-term support (LTS).
# Without devscripts or distro-info, whose dch and distro-info the tool
# asks, it cannot run.
# usage: upload_root.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/helpers/lib.sh
help_if_asked "$@"
source_dir=$1 work=$2
missing=$(missing_packages dpkg-dev devscripts distro-info | tr '\n' ' ')
[ -z "$missing" ] || exec "$source_dir"/tests/helpers/cannot_run.sh \
    "the Debian packages ${missing% } are missing (apt-get install ${missing% })"
stable=$(debian-distro-info --stable)
lts=$(debian-distro-info --lts | tail -n 1)
[ -n "$lts" ] || exec "$source_dir"/tests/helpers/cannot_run.sh "distro-info names no release in LTS"
s=$(debian-distro-info --series="$stable" --release)
l=$(debian-distro-info --series="$lts" --release)
rm -rf "$work"
mkdir -p "$work"
failures=0

# write_changelog NAME ENTRY...: WORK_DIR/NAME/changelog of the entries,
# newest first, each "VERSION DISTRIBUTION [ITEM]" ("Upload." if none).
write_changelog() {
    local entry version distribution item
    changelog=$work/$1/changelog
    mkdir "$work/$1"
    for entry in "${@:2}"; do
        read -r version distribution item <<<"$entry"
        printf 'greet (%s) %s; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' "$version" \
            "$distribution" "${item:-Upload.}" "The greet authors <greet@example.org>" \
            "Wed, 16 Dec 2026 00:00:00 +0000"
    done >"$changelog"
}

# run_tool NAME ENTRY...: the tool on that changelog; sets status, out, err.
run_tool() {
    write_changelog "$@"
    status=0
    "$source_dir"/.ci/helpers/upload_root.sh "$changelog" >"$work/$1"/out 2>"$work/$1"/err || status=$?
    out=$(cat "$work/$1"/out) err=$(cat "$work/$1"/err)
}

fail() {  # fail NAME WANT: the case's failure, with what the tool said
    echo "FAIL $1: exit $status, stdout \"$out\", stderr \"$err\""
    echo "  want $2"
    failures=$((failures + 1))
}

check() {  # check NAME LINE ENTRY...: the upload maps to LINE
    run_tool "$1" "${@:3}"
    [[ $status == 0 && $out == "$2" && -z $err ]] || fail "$1" "exit 0, stdout \"$2\", no stderr"
}

refused() {  # refused NAME REASON ENTRY...: refused with status 2, REASON on stderr
    run_tool "$1" "${@:3}"
    [[ $status == 2 && -z $out && $err == *"$2"* ]] ||
        fail "$1" "exit 2, no stdout, stderr with \"$2\""
}

#     case                          its line
check unreleased-above-unstable     "unstable unstable" \
    "1.0.1 UNRELEASED" "1.0.0 unstable"
check unreleased-above-experimental "experimental unstable experimental" \
    "1.0.1~rc2 UNRELEASED" "1.0.1~rc1 experimental" "1.0.0 unstable"
check upload-to-experimental        "experimental unstable experimental" \
    "1.0.1 UNRELEASED Upload to experimental." "1.0.0 unstable"
# As dch --bpo writes it.
check backport                      "$stable-backports $stable $stable-backports" \
    "1.0.0~bpo$s+1 UNRELEASED Rebuild for $stable-backports." "1.0.0 unstable"
check stable-update                 "$stable $stable" \
    "1.0.0+deb${s}u2 UNRELEASED" "1.0.0+deb${s}u1 $stable" "1.0.0 unstable"
check lts-stable-update             "$lts-security $lts" \
    "1.0.0+deb${l}u2 UNRELEASED" "1.0.0+deb${l}u1 $lts" "1.0.0 unstable"
check security                      "$stable-security $stable" \
    "1.0.0+deb${s}u1 $stable-security" "1.0.0 unstable"
check experimental                  "experimental unstable experimental" \
    "1.0.1~rc1 experimental" "1.0.0 unstable"

#       case              its reason
refused unknown           "takes no distribution frobnicate:" \
    "1.0.1 frobnicate" "1.0.0 unstable"
refused lts-release       "$lts is in long-term support" \
    "1.0.0+deb${l}u1 $lts" "1.0.0 unstable"
refused lts-backport      "$lts is in long-term support" \
    "1.0.0~bpo$l+1 $lts-backports" "1.0.0 unstable"

[ "$failures" -eq 0 ] || { echo "$failures changelogs mapped wrong"; exit 1; }
echo "ok: each changelog's upload mapped, or refused, as it must be ($stable stable, $lts in LTS)"
