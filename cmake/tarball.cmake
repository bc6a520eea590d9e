# CPack runs this once it has built the packages, and before it copies them
# out. Its own tarballs list the files in whatever order the file system
# returns them, so each is made again here, in file-name order, with root as
# every entry's owner:
#   the source release: exactly the files of the checked-out commit, under
#     greet-VERSION/, dated as that commit, as git archive writes them;
#   the build's tarball: the staged files, under greet-VERSION-Linux/,
#     dated SOURCE_DATE_EPOCH.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.tar\\.gz$")
        continue()
    endif()
    if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
        execute_process(COMMAND git -C ${CPACK_GREET_SOURCE_DIR} rev-parse --verify -q HEAD
            RESULT_VARIABLE not_a_checkout OUTPUT_QUIET ERROR_QUIET)
        if(not_a_checkout)
            message(FATAL_ERROR "a source release is made from a git checkout, "
                "and ${CPACK_GREET_SOURCE_DIR} is none")
        endif()
        set(archive git -C ${CPACK_GREET_SOURCE_DIR} -c tar.umask=022 archive --format=tar
            --prefix=${CPACK_PACKAGE_FILE_NAME}/ HEAD)
    else()
        set(archive tar --create --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@$ENV{SOURCE_DATE_EPOCH} -C ${CPACK_TOPLEVEL_DIRECTORY}
            ${CPACK_PACKAGE_FILE_NAME})
    endif()
    execute_process(COMMAND ${archive} COMMAND gzip -9n OUTPUT_FILE ${package}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
