#!/usr/bin/env bash
# Runs this machine's lintian with ARGS, as both lintian gates run it:
# .ci/deb.sh's and the archive build's (.ci/helpers/buildd_in_root.sh).
# greet's lintian overrides answer unstable's lintian. An older lintian,
# one that has a file of its upstream version in .ci/lintian, reports none
# of the tags they answer, and would say so of each override, unused or
# unknown: it runs without them (unused-override is one tag no option
# suppresses), and with the tags that its file lists suppressed.
# usage: lintian.sh ARGS...
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
help_if_asked "$@"
require_packages lintian
# shellcheck disable=SC2016 # dpkg-query's own field
version=$(dpkg-query -Wf '${Version}' lintian)
older=$source_dir/.ci/lintian/${version%%[+~-]*}
if [ -f "$older" ]; then
    exec lintian --no-override --suppress-tags-from-file "$older" "$@"
fi
exec lintian "$@"
