#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages the way the distributions build them, from a git
# archive of the checkout (its last commit, with the changes to tracked files
# that are not committed yet), and checks them.
#   bash scripts/package.sh [deb|rpm|all] [DIR]
#     deb  dpkg-buildpackage from debian/: the source package and client,
#          libsupport1, libsupport-dev and their -dbgsym packages, in DIR/deb;
#          lintian on the .changes (source and binaries)
#     rpm  the source RPM of packaging/client.spec (rpmbuild -bs), and from it
#          client, support, support-devel and their debuginfo packages
#          (rpmbuild --rebuild), in DIR/rpm; rpmlint
#     all  both (the default)
# DIR defaults to build-package. The dates come from debian/changelog and
# client.spec's %changelog, never from the clock: SOURCE_DATE_EPOCH is unset here, so
# two runs of one commit give the same packages, whatever DIR is. The tests
# are left to test.sh unless PACKAGE_TESTS=1; with it both builds run the
# whole suite (dh_auto_test and %check, ctest on every core), and the
# packages are the same bytes as without. A check that finds an error (or,
# for lintian, a warning) fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-all}
case "$kind" in
deb | rpm | all) ;;
*) echo "usage: package.sh [deb|rpm|all] [DIR]" >&2; exit 2 ;;
esac
mkdir -p "${2:-build-package}"
out=$(cd "${2:-build-package}" && pwd)
unset SOURCE_DATE_EPOCH
version=$(sed -n '1s/^client (\([^)]*\)).*/\1/p' debian/changelog)
[ "$version" = "$(sed -n 's/^Version: *//p' packaging/client.spec)" ] ||
    { echo "package: debian/changelog and packaging/client.spec name other versions" >&2; exit 1; }
# Uncommitted changes go in as a commit of their own (git stash create) dated
# as the last one, so that the archive is the same whenever it is made.
date=$(git log -1 --format=%cI)
commit=$(GIT_AUTHOR_DATE=$date GIT_COMMITTER_DATE=$date git stash create 2>/dev/null || true)
commit=${commit:-HEAD}
[ -z "$(git status --porcelain --untracked-files=normal 2>/dev/null | grep '^??' || true)" ] ||
    echo "package: files that git does not track are left out" >&2

build_deb() {
    local work=$out/deb
    rm -rf "$work"
    mkdir -p "$work/client-$version"
    git -c tar.umask=022 archive "$commit" | tar -x -C "$work/client-$version"
    local options=()
    [ "${PACKAGE_TESTS:-0}" = 1 ] || options+=(nocheck)
    # The build, and the tests run as ctest -jN, use every core unless told.
    [[ " ${DEB_BUILD_OPTIONS:-} " == *" parallel="* ]] || options+=("parallel=$(nproc)")
    (cd "$work/client-$version" &&
        DEB_BUILD_OPTIONS="${options[*]} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; echo "package: dpkg-buildpackage failed; see $work/build.log" >&2; exit 1; }
    rm -rf "$work/client-$version"
    (cd "$work" && ls -- *.deb *.dsc *.tar.xz)
    lintian --display-info --display-experimental --pedantic --fail-on error,warning "$work"/client_"$version"_*.changes
}

# The source RPM is made first and the binary RPMs from it, as the
# distributions' builders do. A source RPM records its build script with the
# paths expanded, so it is made in a tree named by a relative path (the
# current directory): then it holds no path of this machine, and the binary
# RPMs, which carry its digest, are the same from any directory.
build_rpm() {
    local work=$out/rpm top
    rm -rf "$work"
    top=$work/tree
    mkdir -p "$top/SOURCES"
    git -c tar.umask=022 archive --format=tar.gz --prefix="client-$version/" -o "$top/SOURCES/client-$version.tar.gz" "$commit"
    tar -xzf "$top/SOURCES/client-$version.tar.gz" -O "client-$version/packaging/client.spec" >"$top/client.spec"
    local options=(--without check)
    [ "${PACKAGE_TESTS:-0}" = 1 ] && options=()
    {
        (cd "$top" && rpmbuild -bs --define "_topdir ." --define "_sourcedir SOURCES" --define "_srcrpmdir ." client.spec) &&
            rpmbuild --rebuild "${options[@]}" --define "_topdir $top" "$top/client-$version-"*.src.rpm
    } >"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; echo "package: rpmbuild failed; see $work/build.log" >&2; exit 1; }
    mv "$top"/RPMS/*/*.rpm "$top"/*.src.rpm "$work/"
    rm -rf "$top"
    (cd "$work" && ls -- *.rpm)
    # Errors fail; warnings are shown.
    rpmlint -c packaging/rpmlint.toml "$work"/*.rpm
}

case "$kind" in
deb) build_deb ;;
rpm) build_rpm ;;
all) build_deb; build_rpm ;;
esac
