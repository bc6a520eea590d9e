# cmake --build build --target uninstall: removes the files that the last
# install from this build folder put in place, as its install_manifest.txt
# lists them, and greet's own documentation folder once it is empty. The
# folders it shares with other programs stay.
# usage: cmake -D MANIFEST=BUILD/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS ${MANIFEST})
    message(FATAL_ERROR "${MANIFEST} is missing: nothing was installed from this build folder")
endif()
file(STRINGS ${MANIFEST} files ENCODING UTF-8)
foreach(file IN LISTS files)
    if(EXISTS ${file} OR IS_SYMLINK ${file})
        message(STATUS "Removing ${file}")
        file(REMOVE ${file})
    endif()
    get_filename_component(folder ${file} DIRECTORY)
    get_filename_component(folder_name ${folder} NAME)
    if(folder_name STREQUAL "greet" AND IS_DIRECTORY ${folder})
        execute_process(COMMAND rmdir --ignore-fail-on-non-empty ${folder})
    endif()
endforeach()
file(REMOVE ${MANIFEST})
