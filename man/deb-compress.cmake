# CPack runs this on the staged files before it builds a package: Debian
# ships manual pages compressed, with gzip -9n so that no name or time stamp
# makes two builds of the package differ.
if(CPACK_GENERATOR STREQUAL "DEB")
    file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
    list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
    foreach(page IN LISTS pages)
        execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
