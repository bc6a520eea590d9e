#!/usr/bin/env bash
# Names the upload that CHANGELOG's latest entry makes, as Debian's archive
# takes it, and the root that .ci/buildd.sh builds it in, in one line:
# DISTRIBUTION SUITE [ADDED], its distribution, the suite the root is made
# of, and the suite added to that root, if any (experimental to unstable,
# a release's backports to the release; mmdebstrap adds a stable release's
# updates and security suites itself).
# An UNRELEASED entry's distribution is the one that dch -r gives it, run on
# a copy: from an entry line "* Upload to X" or "* Rebuild for X", else from
# a backport's or a stable update's version (~bpoNN+, +debNNu) where this
# dch knows the release NN, else the entry below's, else unstable. To that
# it adds what dch cannot know: a stable update of a release in long-term
# support (LTS), which dch names by the release alone, goes to its security
# suite.
# The releases it knows are those that distro-info says Debian supports,
# and those in LTS, which take security uploads only: their stable updates
# have ended, and the backports team closed backports to LTS releases.
# It exits 2, with its reason on stderr, for an upload the archive does not
# take: a distribution it does not know, or an LTS release's own suite or
# its backports. It needs dpkg-dev, devscripts and distro-info.
# With --releases, it prints instead the releases it knows, a line each:
# CODENAME NUMBER, and lts for those in LTS.
# usage: upload_root.sh CHANGELOG
#        upload_root.sh --releases
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../../tests/helpers/lib.sh
help_if_asked "$@"
# Status 2 is a refusal's alone: any other failure, dpkg's own 2 and
# require_packages' among them, exits 1.
trap 'exit 1' ERR
(require_packages dpkg-dev devscripts distro-info)
changelog=$1

# The releases the archive serves but unstable and experimental, by
# codename: each one's number, and those in LTS.
supported=$(debian-distro-info --supported)
lts=$(debian-distro-info --lts)
served=()
declare -A number_of=() in_lts=()
for codename in $supported $lts; do
    [[ $codename != @(sid|experimental) ]] || continue
    served+=("$codename")
    number_of[$codename]=$(debian-distro-info --series="$codename" --release)
done
for codename in $lts; do in_lts[$codename]=1; done
[ ${#served[@]} -gt 0 ] || { echo "distro-info names no supported Debian release" >&2; exit 1; }
if [ "$changelog" = --releases ]; then
    for codename in "${served[@]}"; do
        echo "$codename ${number_of[$codename]}${in_lts[$codename]:+ lts}"
    done
    exit 0
fi

refuse() {  # refuse REASON...: stops on an upload the archive does not take
    echo "$*" >&2
    exit 2
}

field() { sed -n "s/^$1: //p" <<<"$entry"; }  # field NAME: the latest entry's
entry=$(dpkg-parsechangelog -l "$changelog")
distribution=$(field Distribution)
if [ "$distribution" = UNRELEASED ]; then
    version=$(field Version)
    maintainer=$(field Maintainer)
    copy=$(mktemp)
    trap 'rm -f "$copy"' EXIT
    cp "$changelog" "$copy"
    # Released by its own maintainer, as dch -r would sign it otherwise
    # with whoever runs it.
    DEBEMAIL=$maintainer dch --no-conf --changelog "$copy" --release "" </dev/null >&2
    distribution=$(dpkg-parsechangelog -l "$copy" -SDistribution)
    number=${number_of[$distribution]:-}
    if [[ -n ${in_lts[$distribution]:-} && $version == *+deb${number}u* ]]; then
        distribution+=-security
    fi
fi
codename=${distribution%-security} codename=${codename%-backports}
case $distribution in
unstable | sid) echo "$distribution unstable" ;;
# Its Release file's NotAutomatic gives experimental apt's priority 1: a
# package unstable has comes from unstable.
experimental) echo "experimental unstable experimental" ;;
*)
    if [ -z "${number_of[$codename]:-}" ]; then
        fully=() only_security=()
        for served_codename in "${served[@]}"; do
            if [ -n "${in_lts[$served_codename]:-}" ]; then
                only_security+=("$served_codename")
            else
                fully+=("$served_codename")
            fi
        done
        refuse "the archive takes no distribution $distribution: it takes unstable (sid)," \
            "experimental, CODENAME, CODENAME-security and CODENAME-backports for the releases" \
            "distro-info supports (${fully[*]}), and CODENAME-security for those in LTS" \
            "(${only_security[*]})"
    fi
    [[ -z ${in_lts[$codename]:-} || $distribution == "$codename"-security ]] ||
        refuse "the archive takes no $distribution: $codename is in long-term support (LTS)," \
            "which takes security uploads only, to $codename-security with a" \
            "+deb${number_of[$codename]}uN version"
    case $distribution in
    *-backports) echo "$distribution $codename $distribution" ;;
    *) echo "$distribution $codename" ;;
    esac
    ;;
esac
