# The source release: TARBALL, greet-VERSION.tar.gz, holds exactly the files
# of the checked-out commit of SOURCE_DIR under greet-VERSION/ but git's own,
# which .gitattributes leaves out, dated as that commit, and TARBALL.sha256
# its checksum, as sha256sum -c reads it; any clone of the commit gives the
# same bytes. VERSION is the work tree's changelog's, so a changelog that
# differs from the commit's is refused. With CHECK on, TARBALL is
# unpacked outside git instead, and built and tested there as a user would.
# usage: cmake -D SOURCE_DIR=DIR -D TARBALL=FILE -P dist.cmake
#        cmake -D TARBALL=FILE -D CHECK=ON -P dist.cmake
get_filename_component(name ${TARBALL} NAME)
string(REGEX REPLACE "[.]tar[.]gz$" "" top ${name})

if(CHECK)
    execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    file(ARCHIVE_EXTRACT INPUT ${TARBALL} DESTINATION ${work})
    execute_process(COMMAND ${CMAKE_COMMAND} --workflow --preset default
        WORKING_DIRECTORY ${work}/${top} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${name} fails its tests, unpacked in ${work}/${top}")
    endif()
    file(REMOVE_RECURSE ${work})
    message(STATUS "${name} builds and passes every test outside git")
    return()
endif()

# git names the checkout by its real path, whatever symbolic link led here.
file(REAL_PATH ${SOURCE_DIR} real_source_dir)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE checkout OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT checkout STREQUAL real_source_dir)
    message(FATAL_ERROR "a source release is made from a git checkout, and ${SOURCE_DIR} is none")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} diff --quiet HEAD -- debian/changelog
    RESULT_VARIABLE changed)
if(changed)
    message(FATAL_ERROR "debian/changelog differs from the checked-out commit's: ${name} "
        "would be named by the one and hold the other. Commit the changelog, then make the "
        "release again")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} -c tar.umask=022 archive --format=tar
        --prefix=${top}/ HEAD
    COMMAND gzip -9n OUTPUT_FILE ${TARBALL} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${TARBALL} checksum)
file(WRITE ${TARBALL}.sha256 "${checksum}  ${name}\n")
message(STATUS "${TARBALL}: ${checksum}")
