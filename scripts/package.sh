#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages client and libsupport-dev into build-package/
# with the distribution's hardening flags, and checks them with lintian.
#   bash scripts/package.sh          build, then lintian (fails on an error or warning)
set -euo pipefail
cd "$(dirname "$0")/.."
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
dir=build-package
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)

# CPack writes no Multi-Arch field: add it as curl's packages have it, the
# program foreign and the development files same.
add_multi_arch() { # add_multi_arch DEB VALUE
    local unpacked
    unpacked=$(mktemp -d)
    dpkg-deb -R "$1" "$unpacked"
    sed -i "/^Architecture:/a Multi-Arch: $2" "$unpacked/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz -b "$unpacked" "$1" >/dev/null
    rm -rf "$unpacked"
}
add_multi_arch "$dir"/client_*.deb foreign
add_multi_arch "$dir"/libsupport-dev_*.deb same
ls "$dir"/*.deb

if command -v lintian >/dev/null 2>&1; then
    lintian -I -E --pedantic --fail-on error,warning "$dir"/*.deb
else
    echo "package: lintian is not installed; the packages were not checked" >&2
fi
