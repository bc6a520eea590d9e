# cmake --build build --target package: the .deb and the tarball of the
# build, as configured; --target package_source: the source release,
# greet-VERSION.tar.gz of the checked-out commit, with its .sha256.
# All are reproducible: file modes are set, not left to the umask, and
# every file time in the packages is SOURCE_DATE_EPOCH, the date of the
# changelog's latest entry unless the caller sets it (the source release's
# is its commit's).

set(GREET_MAINTAINER "The greet authors <greet@example.org>" CACHE STRING
    "The .deb's Maintainer field: a packager sets it to their own name and address")

set(CPACK_PACKAGE_VENDOR "The greet authors")
set(CPACK_PACKAGE_CONTACT "${GREET_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
    "greet writes the greeting line to standard output and exits 0. It ignores
its arguments and input, and reports a line it cannot deliver with exit
status 1.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME greet-${PROJECT_VERSION})
# What CPack stages for the source release is replaced by git's own list
# (archives.cmake); leaving out .git and the build folders keeps that quick.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "^${PROJECT_SOURCE_DIR}/build[^/]*/")
# CPack installs greet's one component by name, so that its staging install
# writes install_manifest_Unspecified.txt and leaves install_manifest.txt, a
# user's install, for the uninstall target.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};greet;Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(NOT greet_static)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# Debian's copyright file, in its machine-readable form, from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)" _ "${license_text}")
set(copyright_holder ${CMAKE_MATCH_1})
string(REGEX REPLACE "^[^C]*Copyright [^\n]*\n\n" "" license_text "${license_text}")
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: greet

Files: *
Copyright: ${copyright_holder}
License: Expat
 ${license_text}
")

set(CPACK_GREET_RELEASE_EPOCH ${greet_release_epoch})
set(CPACK_GREET_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_GREET_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_GREET_STATIC ${greet_static})
set(CPACK_GREET_STRIP ${CMAKE_STRIP})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/archives.cmake)
include(CPack)
