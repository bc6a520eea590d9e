#!/usr/bin/env bash
# The builds of .ci/buildd.sh, run by mmdebstrap as its customize hook in
# the root it has made, where buildd.sh's copy of the sources (greet) and
# the other packages (other) are in the build folder, /srv/build: the source
# package, then the binaries from its .dsc (dpkg-source -x, then
# dpkg-buildpackage) as an unprivileged user, in a clean environment, with
# every test; blhc over that build's log; a binNMU of them as a buildd makes
# one, checked by .ci/deb.sh; the cross builds of every other architecture
# of the release (.ci/cross.sh), with the suite under emulation and the
# packages for the one that cross.sh picks; and the gate of the release's
# lintian over all of these packages and the others. Every script of the
# project that it runs is that copy's, and buildd.sh runs the hook from it.
# usage: buildd_in_root.sh ROOT
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/../../tests/helpers/lib.sh
help_if_asked "$@"
root=$1
# The build folder as the root sees it, and as the hook does; in it
# buildd.sh's copy of the sources, whose scripts are those run.
build=/srv/build
host_build=$root$build
sources=$build/greet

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

# as_builder_in DIR: sets as_builder, the command that runs what follows it
# as the builder in DIR (of the build folder), in a clean environment; as
# arguments that chroot, runuser and env pass on, no shell between them.
as_builder_in() {
    as_builder=(chroot "$root" runuser -u builder -- env -C "$build/$1" -i PATH=/usr/bin:/bin
        HOME=/home/builder LANG=C.UTF-8)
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
    chroot "$root" useradd --create-home builder
    chroot "$root" chown -R builder: "$build"
    chroot "$root" apt-get build-dep --yes --quiet=2 "$sources" >/dev/null
}

# Sets dsc, the source package's .dsc, which the later builds take.
build_source_package() {
    local version
    as_builder_in greet
    "${as_builder[@]}" dpkg-buildpackage -S -us -uc
    version=$(chroot "$root" dpkg-parsechangelog -l "$sources"/debian/changelog -SVersion)
    dsc=greet_${version#*:}.dsc
}

# A buildd builds as a user who may not chroot: that test says so and is
# skipped, and it runs as root in .ci/run's own package build.
build_from_dsc() {
    echo "---- the binaries from the .dsc, with every test ----"
    as_builder_in .
    "${as_builder[@]}" dpkg-source -x "$dsc" rebuilt
    as_builder_in rebuilt
    logged "$host_build"/build.log "${as_builder[@]}" dpkg-buildpackage -b -us -uc ||
        { echo "the build from the .dsc fails"; exit 1; }
    build_summary "$host_build"/build.log
}

# blhc in each of its modes, where any report fails: plain, which asks
# every line for PIE flags once one line has them; --debian --all, every
# hardening flag but PIE where Debian's compiler gives it; and --buildd,
# the form of Debian's build-log checks, which reports in tags and exits 0
# all the same.
run_blhc() {
    local mode report status
    echo "---- blhc over the build log ----"
    as_builder_in .
    for mode in '' '--debian --all' '--buildd'; do
        status=0
        # shellcheck disable=SC2086 # the mode's options
        report=$("${as_builder[@]}" blhc $mode --line-numbers build.log 2>&1) || status=$?
        if [ "$status" -ne 0 ] || [ -n "$report" ]; then
            printf '%s\n' "$report"
            echo "FAILED (exit $status): blhc${mode:+ $mode}"
            exit 1
        fi
        echo "ok: blhc${mode:+ $mode} finds nothing"
    done
}

build_binnmu() {
    local tree=binnmu/greet-rebuilt arch
    echo "---- a binNMU, as a buildd makes one: sbuild --make-binNMU's entry, built arch-only ----"
    as_builder_in .
    "${as_builder[@]}" mkdir binnmu
    "${as_builder[@]}" dpkg-source -x "$dsc" "$tree" >/dev/null
    arch=$(chroot "$root" dpkg --print-architecture)
    # On the host: devscripts is no build dependency, so the root has no dch.
    "$root$sources"/.ci/helpers/changelog_entry.sh "$host_build/$tree"/debian/changelog "$arch"
    as_builder_in "$tree"
    logged "$host_build"/binnmu.log "${as_builder[@]}" dpkg-buildpackage -B -us -uc ||
        { echo "the binNMU fails"; exit 1; }
    build_summary "$host_build"/binnmu.log
    chroot "$root" "$sources"/.ci/deb.sh "$build"/binnmu
}

# As root, the toolchains, then the cross builds, in a folder of root's
# own. No user namespace may be made in a chroot, so it is made first:
# there cross.sh registers binfmt_misc for its suite. That namespace maps
# root alone, where the builder's files belong to no one, whom tar (the
# deb target's copy of the sources) cannot give them to: the sources are
# root's again first. The architecture whose musl build runs the suite
# under emulation, and whose packages lintian checks with the others, is
# one the release has.
cross_builds() {
    local cross_dir=/root/cross suite_arch deb_dir
    local cross=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
        GREET_NO_SKIP="${GREET_NO_SKIP:-}" GREET_CROSS_DIR="$cross_dir" "$sources"/.ci/cross.sh)
    chroot "$root" chown -R root: "$sources"
    chroot "$root" "${cross[@]}" --install
    suite_arch=$(chroot "$root" "${cross[@]}" --suite-architecture)
    unshare --user --map-root-user --mount chroot "$root" "${cross[@]}" --suite "$suite_arch-musl"
    unshare --user --map-root-user --mount chroot "$root" "${cross[@]}" --deb "$suite_arch"
    deb_dir=$root$cross_dir/$suite_arch-deb/deb
    cp "$deb_dir"/greet_*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$host_build"/other/
}

# Every tag lintian reports fails it, down to the pedantic ones, but those
# that greet's overrides answer and those that its file in .ci/lintian
# suppresses (.ci/helpers/lintian.sh).
lintian_gate() {
    local version found changes
    # shellcheck disable=SC2016 # dpkg-query's own field
    version=$(chroot "$root" dpkg-query -Wf '${Version}' lintian)
    echo "---- lintian $version ----"
    found=$(cd "$host_build" && find . other binnmu -maxdepth 1 -name '*.changes' | sort)
    mapfile -t changes <<<"$found"
    as_builder_in .
    "${as_builder[@]}" "$sources"/.ci/helpers/lintian.sh -I --pedantic \
        --fail-on error,warning,info,pedantic "${changes[@]}" ||
        { echo "lintian $version fails: it reports a tag above that nothing answers, or fails itself"; exit 1; }
    echo "ok: lintian $version reports no tag, for ${changes[*]}"
}

main
