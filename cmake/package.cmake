# SPDX-License-Identifier: MIT
# Debian packages from one cpack run: client (the program) and libsupport-dev
# (the library's development files). scripts/package.sh builds them with the
# distribution's flags and checks them with lintian.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client dev)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "The client developers")
set(CPACK_PACKAGE_CONTACT "Client Maintainers <maintainers@client.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "HTTP/1.0 request and ping tool for web proxy caches
client sends one HTTP/1.0 request for a URL to a web proxy cache over TCP,
IPv4 or IPv6, and copies the reply to standard output byte for byte as it
arrives. Options choose the method, send a file or standard input as the
request body, add If-Modified-Since, no-cache, keep-alive and extra header
lines, and ask for the cache's management pages.
.
In ping mode it repeats the request at a fixed interval, times every
exchange and ends with a minimum/average/maximum summary.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsupport-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "support library of the client proxy-cache tool - development files
The support library offers checked allocation that never returns null,
bounded string copies, number and error texts, RFC 1123 HTTP dates in both
directions, log-format local times and time differences.
.
This package holds the static library, its header, a CMake package
(find_package(support)) and a pkg-config file.")

include(CPack)
