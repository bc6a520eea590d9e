# CPack reads this before it builds each package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_GREET_RELEASE_EPOCH})
endif()
# CPack's .deb generator then says "CPACK_DEBIAN_PACKAGE_DEPENDS not set":
# rightly, since a static-pie greet needs no other package.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_GREET_STATIC)
    message(STATUS "greet is static-pie: its .deb depends on no other package")
endif()
# The source release comes with its checksum, and has no staged build to
# prepare.
if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
    set(CPACK_PACKAGE_CHECKSUM SHA256)
    unset(CPACK_PRE_BUILD_SCRIPTS)
endif()
