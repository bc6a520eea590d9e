# CPack reads this before it builds each package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_GREET_CHANGELOG_EPOCH})
endif()
