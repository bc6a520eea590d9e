#!/usr/bin/env bash
# The builds of .ci/buildd.sh, run by mmdebstrap as its customize hook in
# the root it has made, where buildd.sh's copy of the sources and the other
# packages are in /srv/build: the source package, then the binaries from its
# .dsc (dpkg-source -x, then dpkg-buildpackage) as an unprivileged user, in
# a clean environment, with every test; blhc over that build's log; a binNMU
# of them as a buildd makes one, checked by .ci/deb.sh; the cross builds of
# every other architecture of the release (.ci/cross.sh), with the suite
# under emulation and the packages for the one that cross.sh picks; and the
# gate of the release's lintian over all of these packages and the others.
# usage: buildd_in_root.sh ROOT
set -euo pipefail
root=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
# The builder's folder, and as the hook sees it, where the logs are kept.
build=/home/builder/build
logs=$root$build

main() {
    mount_devpts
    make_builder
    build_source_package
    build_from_dsc
    run_blhc
    build_binnmu
    cross_builds
    lintian_gate
}

in_root() { chroot "$root" "$@"; }
as_builder() {  # as_builder COMMAND: run by sh in the builder's folder
    in_root runuser -u builder -- env -i PATH=/usr/bin:/bin HOME=/home/builder \
        LANG=C.UTF-8 sh -ec "cd $build && $1"
}
# build_summary LOG: what ctest said of the tests in it
build_summary() { grep -E '(tests passed|Total Test time|Skipped|cannot run)' "$1" || true; }

# mmdebstrap 1.3.5 mounts the root's devpts with uid=5 where gid=5 is meant,
# so that no user but root can open a terminal made there.
mount_devpts() {
    mount -t devpts -o newinstance,noexec,nosuid,gid=5,mode=620,ptmxmode=666 devpts \
        "$root"/dev/pts
    trap 'umount "$root"/dev/pts' EXIT
}

make_builder() {
    in_root useradd --create-home builder
    in_root mv /srv/build "$build"
    in_root chown -R builder: "$build"
    in_root apt-get build-dep --yes --quiet=2 "$build"/greet >/dev/null
}

build_source_package() {
    as_builder 'cd greet && dpkg-buildpackage -S -us -uc'
}

# A buildd builds as a user who may not chroot: that test says so and is
# skipped, and it runs as root in .ci/run's own package build.
build_from_dsc() {
    echo "---- the binaries from the .dsc, with every test ----"
    as_builder 'dpkg-source -x greet_*.dsc rebuilt'
    logged "$logs"/build.log as_builder 'cd rebuilt && dpkg-buildpackage -b -us -uc' ||
        { echo "the build from the .dsc fails"; exit 1; }
    build_summary "$logs"/build.log
}

# blhc in each of its modes, where any report fails: plain, which asks
# every line for PIE flags once one line has them; --debian --all, every
# hardening flag but PIE where Debian's compiler gives it; and --buildd,
# the form of Debian's build-log checks, which reports in tags and exits 0
# all the same.
run_blhc() {
    local mode report status
    echo "---- blhc over the build log ----"
    for mode in '' '--debian --all' '--buildd'; do
        status=0
        report=$(as_builder "blhc $mode --line-numbers build.log" 2>&1) || status=$?
        if [ "$status" -ne 0 ] || [ -n "$report" ]; then
            printf '%s\n' "$report"
            echo "FAILED (exit $status): blhc${mode:+ $mode}"
            exit 1
        fi
        echo "ok: blhc${mode:+ $mode} finds nothing"
    done
}

build_binnmu() {
    local sources=binnmu/greet-rebuilt arch
    echo "---- a binNMU, as a buildd makes one: sbuild --make-binNMU's entry, built arch-only ----"
    as_builder "mkdir binnmu && dpkg-source -x greet_*.dsc $sources" >/dev/null
    arch=$(in_root dpkg --print-architecture)
    "$source_dir"/.ci/helpers/changelog_entry.sh "$logs/$sources"/debian/changelog "$arch"
    logged "$logs"/binnmu.log as_builder "cd $sources && dpkg-buildpackage -B -us -uc" ||
        { echo "the binNMU fails"; exit 1; }
    build_summary "$logs"/binnmu.log
    in_root "$build"/greet/.ci/deb.sh "$build"/binnmu
}

# As root in a copy of the sources: the toolchains, then the cross builds.
# No user namespace may be made in a chroot, so it is made first: there
# cross.sh registers binfmt_misc for its suite. The architecture whose musl
# build runs the suite under emulation, and whose packages lintian checks
# with the others, is one the release has.
cross_builds() {
    local cross=/root/greet/.ci/cross.sh suite_arch
    cp -r "$logs"/greet "$root"/root/
    in_root "$cross" --install
    suite_arch=$(in_root "$cross" --suite-architecture)
    in_cross_namespace "$cross" --suite "$suite_arch-musl"
    in_cross_namespace "$cross" --deb "$suite_arch"
    local deb_dir=$root/root/greet/build-cross/$suite_arch-deb/deb
    cp "$deb_dir"/greet_*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$logs"/other/
}
in_cross_namespace() {  # in_cross_namespace COMMAND...: in the root, as root of a user namespace
    unshare --user --map-root-user --mount chroot "$root" env -i PATH=/usr/bin:/bin \
        HOME=/root LANG=C.UTF-8 GREET_NO_SKIP="${GREET_NO_SKIP:-}" "$@"
}

# Every tag lintian reports fails it, down to the pedantic ones, but those
# that greet's overrides answer and, for an older lintian, those that its
# file in .ci/lintian suppresses (.ci/helpers/lintian.sh).
lintian_gate() {
    local version changes
    # shellcheck disable=SC2016 # dpkg-query's own field
    version=$(in_root dpkg-query -Wf '${Version}' lintian)
    echo "---- lintian $version ----"
    changes=$(cd "$logs" && find . other binnmu -maxdepth 1 -name '*.changes' | sort | tr '\n' ' ')
    as_builder "greet/.ci/helpers/lintian.sh -I --pedantic \
        --fail-on error,warning,info,pedantic $changes" ||
        { echo "lintian $version fails: it reports a tag above that nothing answers, or fails itself"; exit 1; }
    echo "ok: lintian $version reports no tag, for $changes"
}

main
