#!/usr/bin/env bash
# The setup hook of .ci/buildd.sh's root that adds the suite ADDED to the
# root's apt sources, before apt's first update: from the mirror and with the
# components of the line that mmdebstrap wrote for the suite the root is made
# of, SUITE. buildd.sh --resolve runs it on the root's skeleton too.
# usage: add_suite.sh ROOT SUITE ADDED
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../../tests/helpers/lib.sh
help_if_asked "$@"
root=$1 suite=$2 added=$3
list=$root/etc/apt/sources.list.d/$added.list
sed -n "s/^\(deb [^ ]* \)$suite /\1$added /p" "$root"/etc/apt/sources.list >"$list"
[ -s "$list" ] || { echo "$root/etc/apt/sources.list has no line for $suite to add $added from" >&2; exit 1; }
