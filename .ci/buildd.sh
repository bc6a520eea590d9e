#!/usr/bin/env bash
# Builds greet as Debian's archive does, in a root of the release that
# debian/changelog names, which mmdebstrap makes with debian/control's build
# dependencies, lintian and blhc: the source package from a copy of the
# sources, then the binaries from its .dsc (dpkg-source -x, then
# dpkg-buildpackage) as an unprivileged user, in a clean environment, with
# every test, and a binNMU of them as a buildd makes one, checked by
# tests/ci/deb.sh. In the same root, the cross builds of every other
# architecture of that release (tests/ci/cross.sh), with the suite under
# emulation and the packages for riscv64. That release's lintian reports no
# tag, down to the pedantic ones, but the two that debian/control explains,
# for all of these packages and for those of each DEB_DIR given (another
# architecture's, say), and blhc finds nothing in the build log. The mirror
# may serve a snapshot of the archive whose Release files are past their
# Valid-Until date, so that date is not checked.
# usage: buildd.sh SOURCE_DIR [DEB_DIR...]
set -euo pipefail

if [ "${1:-}" = --in-root ]; then  # as mmdebstrap's hook: --in-root ROOT WORK
    root=$2 work=$3
    in_root() { chroot "$root" "$@"; }
    as_builder() {  # as_builder COMMAND: run by sh in ~/build
        in_root runuser -u builder -- env -i PATH=/usr/bin:/bin HOME=/home/builder \
            LANG=C.UTF-8 sh -ec "cd ~/build && $1"
    }
    # mmdebstrap 1.3.5 mounts the root's devpts with uid=5 where gid=5 is
    # meant, so that no user but root can open a terminal made there.
    mount -t devpts -o newinstance,noexec,nosuid,gid=5,mode=620,ptmxmode=666 devpts \
        "$root"/dev/pts
    trap 'umount "$root"/dev/pts' EXIT
    # The cross builds of every architecture of the release, as root in a
    # copy of the sources: the toolchains, then tests/ci/cross.sh, with the
    # suite under emulation for one architecture's musl build, and that
    # one's packages, which lintian checks with the others below.
    cross_builds() {
        local cross=/root/greet/tests/ci/cross.sh one=riscv64 arch
        cp -r "$work"/build/greet "$root"/root/
        local architectures packages
        architectures=$(in_root "$cross" --architectures)
        for arch in $architectures; do
            in_root dpkg --add-architecture "$arch"
        done
        in_root apt-get update --quiet=2
        packages=$(in_root "$cross" --packages)
        # shellcheck disable=SC2086 # one package a word
        in_root env DEBIAN_FRONTEND=noninteractive apt-get install --yes --quiet=2 \
            --no-install-recommends $packages >/dev/null
        # No user namespace may be made in a chroot, so it is made first:
        # there cross.sh registers binfmt_misc for its suite.
        in_cross_namespace() {
            unshare --user --map-root-user --mount chroot "$root" env -i PATH=/usr/bin:/bin \
                HOME=/root LANG=C.UTF-8 GREET_NO_SKIP="${GREET_NO_SKIP:-}" "$cross" "$@"
        }
        in_cross_namespace --suite "$one-musl"
        in_cross_namespace --deb "$one"
        local deb_dir=$root/root/greet/build-cross/$one-deb/deb
        cp "$deb_dir"/greet_*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb \
            "$root"/home/builder/build/other/
    }
    in_root useradd --create-home builder
    cp -r "$work"/build "$root"/home/builder/
    in_root chown -R builder: /home/builder/build
    in_root apt-get build-dep --yes --quiet=2 /home/builder/build/greet >/dev/null
    as_builder 'cd greet && dpkg-buildpackage -S -us -uc'
    as_builder 'dpkg-source -x greet_*.dsc rebuilt'
    echo "---- the binaries from the .dsc, with every test ----"
    # A buildd builds as a user who may not chroot: that test says so and
    # is skipped, and it runs as root in .ci/run's own package build.
    status=0
    as_builder 'cd rebuilt && dpkg-buildpackage -b -us -uc' >"$work"/build.log 2>&1 || status=$?
    grep -E '(tests passed|Total Test time|Skipped|cannot run)' "$work"/build.log || true
    [ "$status" -eq 0 ] || { tail -60 "$work"/build.log; echo "the build from the .dsc fails"; exit 1; }
    echo "---- blhc over the build log ----"
    cp "$work"/build.log "$root"/home/builder/build/
    as_builder 'blhc --debian --all --line-numbers build.log'
    echo "ok: blhc finds nothing"
    echo "---- a binNMU, as a buildd makes one: sbuild --make-binNMU's entry, built arch-only ----"
    binnmu=$root/home/builder/build/binnmu/greet-rebuilt
    as_builder 'mkdir binnmu && dpkg-source -x greet_*.dsc binnmu/greet-rebuilt' >/dev/null
    arch=$(in_root dpkg --print-architecture)
    release=$(dpkg-parsechangelog -l "$binnmu"/debian/changelog -SDistribution)
    "$work"/build/greet/tests/ci/binnmu_entry.sh "$binnmu"/debian/changelog "$release" "$arch"
    status=0
    as_builder 'cd binnmu/greet-rebuilt && dpkg-buildpackage -B -us -uc' >"$work"/binnmu.log 2>&1 ||
        status=$?
    grep -E '(tests passed|Skipped|cannot run)' "$work"/binnmu.log || true
    [ "$status" -eq 0 ] || { tail -60 "$work"/binnmu.log; echo "the binNMU fails"; exit 1; }
    in_root /home/builder/build/greet/tests/ci/deb.sh /home/builder/build/binnmu
    cross_builds
    # shellcheck disable=SC2016 # dpkg-query's own field
    echo "---- lintian $(in_root dpkg-query -Wf '${Version}' lintian) ----"
    changes=$(cd "$root"/home/builder/build && find . other binnmu -maxdepth 1 -name '*.changes' |
        sort | tr '\n' ' ')
    status=0
    as_builder "lintian -I --pedantic --fail-on error,warning,info $changes" >"$work"/lintian.log ||
        status=$?
    cat "$work"/lintian.log
    [ "$status" -eq 0 ] || { echo "lintian fails (exit $status)"; exit 1; }
    explained='^P: greet source: redundant-(priority-optional|rules-requires-root-no)-field '
    pedantic=$(grep '^P: ' "$work"/lintian.log) || [ $? -eq 1 ]
    unexplained=$(grep -Ev "$explained" <<<"$pedantic") || [ $? -eq 1 ]
    [ -z "$unexplained" ] ||
        { echo "lintian reports a pedantic tag that debian/control does not explain"; exit 1; }
    echo "ok: lintian reports no tag but those debian/control explains, for $changes"
    exit
fi

source_dir=$(cd "$1" && pwd)
release=$(dpkg-parsechangelog -l "$source_dir"/debian/changelog -SDistribution)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir"/cmake/copy_sources.sh "$source_dir" "$work"/build/greet
mkdir "$work"/build/other
for deb_dir in "${@:2}"; do
    cp "$deb_dir"/*.changes "$deb_dir"/*.buildinfo "$deb_dir"/*.deb "$work"/build/other/
done
# shellcheck disable=SC2016 # expanded by the hook's shell
GREET_BUILDD=$source_dir/tests/ci/buildd.sh GREET_BUILDD_WORK=$work mmdebstrap --quiet --variant=buildd \
    --aptopt='Acquire::Check-Valid-Until "false"' --include=lintian,blhc \
    --customize-hook='"$GREET_BUILDD" --in-root "$1" "$GREET_BUILDD_WORK"' \
    "$release" /dev/null
