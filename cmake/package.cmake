# SPDX-License-Identifier: MIT
# Debian packages and RPMs from one cpack run each: client (the program),
# libsupport-dev / support-devel (the library's development files) and, in a
# shared build, libsupport1 / support (the shared library, named by its
# SONAME on Debian). scripts/package.sh builds them with the distribution's
# flags and checks them with lintian and rpmlint.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client dev)
set(SUPPORT_RUNTIME_PACKAGE libsupport${PROJECT_VERSION_MAJOR})
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
endif()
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
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${SUPPORT_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
  set(CPACK_RPM_DEV_PACKAGE_REQUIRES "support = ${PROJECT_VERSION}")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION "support library of the client proxy-cache tool - development files
The support library offers checked allocation that never returns null,
bounded string copies, number and error texts, RFC 1123 HTTP dates in both
directions, log-format local times and time differences.
.
This package holds the library for linking, its header, a CMake package
(find_package(support)) and a pkg-config file.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${SUPPORT_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is renewed once the package is in or out.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "support library of the client proxy-cache tool
The support library offers checked allocation that never returns null,
bounded string copies, number and error texts, RFC 1123 HTTP dates in both
directions, log-format local times and time differences.
.
This package holds the shared library.")

# RPMs: the same components, named as RPM distributions name them.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "https://client.example.org/")
set(CPACK_RPM_PACKAGE_RELEASE 1)
# rpmbuild's own stripping is left out: the install has stripped the
# program already, and the static library keeps its debugging data.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define __os_install_post %{nil}")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm-changelog)
set(CPACK_RPM_CLIENT_PACKAGE_NAME client)
set(CPACK_RPM_CLIENT_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_CLIENT_PACKAGE_SUMMARY "HTTP/1.0 request and ping tool for web proxy caches")
set(CPACK_RPM_DEV_PACKAGE_NAME support-devel)
set(CPACK_RPM_DEV_PACKAGE_GROUP "Development/Libraries")
set(CPACK_RPM_DEV_PACKAGE_SUMMARY "Development files of the client tool's support library")
set(CPACK_RPM_RUNTIME_PACKAGE_NAME support)
set(CPACK_RPM_RUNTIME_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_RUNTIME_PACKAGE_SUMMARY "Support library of the client proxy-cache tool")
# The directories the system owns stay out of the packages' file lists.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/lib64/cmake /usr/lib64/pkgconfig /usr/lib/cmake /usr/lib/pkgconfig /usr/include)

include(CPack)
