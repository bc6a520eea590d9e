#!/usr/bin/env bash
# Runs this machine's lintian with ARGS, as both lintian gates run it:
# .ci/deb.sh's and the archive build's (.ci/helpers/buildd_in_root.sh),
# with the tags of its file in .ci/lintian suppressed: that of its upstream
# version, for an older lintian, which runs without greet's overrides, and
# unstable, for any other. A file lists its tags as
# --suppress-tags-from-file reads them, and debian/README.source says why
# each is there. A suppressed tag is dropped wherever it is found, where an
# override would keep its context, so the file says what each lets through.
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
exec lintian --suppress-tags-from-file "$source_dir"/.ci/lintian/unstable "$@"
