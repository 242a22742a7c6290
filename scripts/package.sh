#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages with the distribution's hardening flags and checks them.
#   bash scripts/package.sh [deb|shared|rpm] [DIR]
#     deb     client and libsupport-dev (the library static), lintian (default)
#     shared  the same from a shared build, with libsupport1 beside them, lintian
#     rpm     client and support-devel as RPMs, rpmlint
# Into DIR (default build-package, build-package-shared, build-package-rpm).
# SOURCE_DATE_EPOCH (default: the time of the last commit) dates every file,
# so that two builds of one commit give the same .deb bytes. A check that
# finds an error or a warning fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-deb}
case "$kind" in
deb) dir=${2:-build-package}; options=() ;;
shared) dir=${2:-build-package-shared}; options=(-DBUILD_SHARED_LIBS=ON) ;;
rpm) dir=${2:-build-package-rpm}; options=(-DCMAKE_INSTALL_LIBDIR=lib64 -DCLIENT_KEEP_ARCHIVE_DEBUG=ON) ;;
*) echo "usage: package.sh [deb|shared|rpm] [DIR]" >&2; exit 2 ;;
esac
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${options[@]}" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j"$(nproc)"

if [ "$kind" = rpm ]; then
    (cd "$dir" && cpack -G RPM >/dev/null)
    ls "$dir"/*.rpm
    if command -v rpmlint >/dev/null 2>&1; then
        # Errors fail; warnings are shown. A distribution signs the packages
        # it ships with its own key, so their signature is not looked for.
        rpmlint -c packaging/rpmlint.toml "$dir"/*.rpm
    else
        echo "package: rpmlint is not installed; the packages were not checked" >&2
    fi
    exit 0
fi

(cd "$dir" && cpack -G DEB >/dev/null)

# CPack writes no Multi-Arch field: add it as curl's packages have it, the
# program foreign and the libraries same. The new root is 0755, as a
# package's root always is, and every file is dated SOURCE_DATE_EPOCH. The
# ldconfig calls CPack writes for a shared library give way to the trigger
# that the package carries.
add_multi_arch() { # add_multi_arch DEB VALUE
    local unpacked
    unpacked=$(mktemp -d)
    chmod 0755 "$unpacked"
    dpkg-deb -R "$1" "$unpacked"
    sed -i "/^Architecture:/a Multi-Arch: $2" "$unpacked/DEBIAN/control"
    if [ -f "$unpacked/DEBIAN/triggers" ]; then
        rm -f "$unpacked/DEBIAN/postinst" "$unpacked/DEBIAN/postrm"
    fi
    find "$unpacked" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    dpkg-deb --root-owner-group -Zxz -b "$unpacked" "$1" >/dev/null
    rm -rf "$unpacked"
}
add_multi_arch "$dir"/client_*.deb foreign
add_multi_arch "$dir"/libsupport-dev_*.deb same
[ "$kind" = deb ] || add_multi_arch "$dir"/libsupport1_*.deb same
ls "$dir"/*.deb

if command -v lintian >/dev/null 2>&1; then
    lintian -I -E --pedantic --fail-on error,warning "$dir"/*.deb
else
    echo "package: lintian is not installed; the packages were not checked" >&2
fi
