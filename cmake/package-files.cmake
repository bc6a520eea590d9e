# CPack runs this on the staged files before it builds each package. The
# .deb gets what Debian's tools would give it: the manual page and the
# changelog compressed with gzip -9n (so that no name or time stamp makes
# two builds differ), the copyright file in place of LICENSE, and the one
# lintian override it needs. Both get the executable stripped as dh_strip
# strips it, with no .comment or .note left to tell how it was built. Last,
# every mode is set as a distribution's packages have it, whatever the umask
# of the build and of the clone.
set(prefix ${CPACK_TEMPORARY_DIRECTORY})
if(CPACK_GENERATOR STREQUAL "DEB")
    string(APPEND prefix /usr)
    set(doc ${prefix}/share/doc/greet)
    file(GLOB pages ${prefix}/share/man/man[1-9]/*.[1-9])
    file(REMOVE ${doc}/LICENSE)
    file(COPY ${CPACK_GREET_BINARY_DIR}/copyright DESTINATION ${doc})
    file(COPY ${CPACK_GREET_SOURCE_DIR}/changelog DESTINATION ${doc})
    foreach(file IN LISTS pages ITEMS ${doc}/changelog)
        execute_process(COMMAND gzip -9n ${file} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    if(CPACK_GREET_STATIC)
        file(MAKE_DIRECTORY ${prefix}/share/lintian/overrides)
        file(COPY_FILE ${CPACK_GREET_SOURCE_DIR}/package/lintian-overrides
            ${prefix}/share/lintian/overrides/greet)
    endif()
endif()
execute_process(COMMAND ${CPACK_GREET_STRIP} --remove-section=.comment --remove-section=.note
    --strip-unneeded ${prefix}/bin/greet COMMAND_ERROR_IS_FATAL ANY)

file(CHMOD_RECURSE ${CPACK_TEMPORARY_DIRECTORY}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${prefix}/bin/greet PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
