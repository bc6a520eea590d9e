# The Debian packages: dpkg-buildpackage -b -us -uc in a copy of the sources
# in SOURCE_DIR (cmake/copy_sources.sh) at OUTPUT_DIR/greet-VERSION,
# so that its results, which it writes beside the sources, land in
# OUTPUT_DIR. DEB_BUILD_OPTIONS and the like pass through from the caller.
# With HOST_ARCH, a Debian architecture, it cross-builds for that one,
# without the tests, which need the target or its emulator.
# usage: cmake -D SOURCE_DIR=DIR -D OUTPUT_DIR=DIR -D VERSION=V [-D HOST_ARCH=ARCH]
#        -P deb.cmake
find_program(dpkg_buildpackage dpkg-buildpackage)
if(NOT dpkg_buildpackage)
    message(FATAL_ERROR "dpkg-buildpackage is missing: install the Debian package dpkg-dev, "
        "and the build dependencies with apt-get build-dep ./")
endif()
set(copy ${OUTPUT_DIR}/greet-${VERSION})
file(REMOVE_RECURSE ${OUTPUT_DIR})
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/copy_sources.sh ${SOURCE_DIR} ${copy}
    COMMAND_ERROR_IS_FATAL ANY)
set(cross)
if(HOST_ARCH)
    set(cross -a${HOST_ARCH} -Pcross,nocheck)
    string(STRIP "$ENV{DEB_BUILD_OPTIONS} nocheck" options)
    set(ENV{DEB_BUILD_OPTIONS} "${options}")
endif()
# Shown as it runs, and kept in OUTPUT_DIR/build.log. Where tests fail,
# their lines (ctest's verbose output prefixes them with their numbers) and
# ctest's list of them come last again, as ctest itself ends, rather than
# hundreds of lines up, above make's and debhelper's errors.
set(log ${OUTPUT_DIR}/build.log)
# Run by cmake --build, this inherits make's -s in MAKEFLAGS, which would
# silence every compile command of the package's own make, and so keep them
# from the log and from blhc: the package builds as from a shell.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
execute_process(COMMAND bash -o pipefail -c [["${@:2}" 2>&1 | tee "$1"]] -
        ${log} ${dpkg_buildpackage} -b -us -uc ${cross}
    WORKING_DIRECTORY ${copy} RESULT_VARIABLE failed)
if(failed)
    file(STRINGS ${log} failed_tests REGEX "^\t *[0-9]+ - ")
    if(failed_tests)
        string(REGEX REPLACE "\t *([0-9]+) - [^;]*" "\\1" numbers "${failed_tests}")
        string(REPLACE ";" "|" numbers "${numbers}")
        execute_process(COMMAND grep -E "^(${numbers}): " ${log})
        list(JOIN failed_tests "\n" failed_tests)
        message("The following tests FAILED:\n${failed_tests}")
    endif()
    message(FATAL_ERROR "dpkg-buildpackage fails; its whole output is in ${log}")
endif()
file(GLOB packages ${OUTPUT_DIR}/*.deb)
message(STATUS "built: ${packages}")
