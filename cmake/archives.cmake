# CPack runs this once it has built the packages, and before it copies them
# out. It makes each archive again, because CPack's leave traces of the
# machine that built them: its tarballs list the files in whatever order the
# file system returns them, and the .deb's members take their modes from the
# umask. So:
#   the .deb: its members put together again by ar in deterministic mode
#     (mode 644, owner root, time 0), in their order;
#   the source release: exactly the files of the checked-out commit, under
#     greet-VERSION/, dated as that commit, as git archive writes them;
#   the build's tarball: the staged files, under greet-VERSION-Linux/, in
#     file-name order, owned by root and dated SOURCE_DATE_EPOCH.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "[.]deb$")
        set(members ${CPACK_TOPLEVEL_DIRECTORY}/deb-members)
        file(REMOVE_RECURSE ${members})
        file(MAKE_DIRECTORY ${members})
        execute_process(COMMAND ar t ${package} OUTPUT_VARIABLE names COMMAND_ERROR_IS_FATAL ANY)
        string(STRIP "${names}" names)
        string(REPLACE "\n" ";" names "${names}")
        execute_process(COMMAND ar x ${package} WORKING_DIRECTORY ${members}
            COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE ${package})
        execute_process(COMMAND ar rcD ${package} ${names} WORKING_DIRECTORY ${members}
            COMMAND_ERROR_IS_FATAL ANY)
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
