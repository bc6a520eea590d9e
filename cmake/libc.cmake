# Chooses the C library greet is linked against and how, and defines the
# interface target greet_linkage that carries it (greet and the benchmark's
# empty program link it).
#
#   GREET_LIBC    auto (musl when it is found, else glibc), musl or glibc
#   GREET_STATIC  static-pie (ON) or dynamically linked PIE (OFF); unset, it
#                 is ON for musl, which is only ever linked static-pie, and
#                 OFF for glibc, so that greet gets the system's C library
#                 updates and avoids glibc's fragile static start-up
#
# Sets greet_libc (musl or glibc) and greet_static (ON or OFF), and defines
# greet_glibc_static_pie, the glibc static-pie linkage, where it links.

set(GREET_LIBC auto CACHE STRING "C library for greet: auto, musl or glibc")
set_property(CACHE GREET_LIBC PROPERTY STRINGS auto musl glibc)
if(NOT GREET_LIBC MATCHES "^(auto|musl|glibc)$")
    message(FATAL_ERROR "GREET_LIBC is ${GREET_LIBC}: it must be auto, musl or glibc")
endif()
set(GREET_MUSL_ROOT "" CACHE PATH "Where a musl installed from source lives (its --prefix)")

# Debian's musl-dev, then musl's own default prefix and the usual others.
set(musl_prefixes ${GREET_MUSL_ROOT} /usr/local/musl /usr/lib/musl /opt/musl /usr/musl)
find_path(musl_include_dir stdio.h NO_DEFAULT_PATH NO_CACHE
    PATHS /usr/include/x86_64-linux-musl ${musl_prefixes} PATH_SUFFIXES include)
foreach(file rcrt1.o crti.o crtn.o libc.a)
    string(MAKE_C_IDENTIFIER ${file} name)
    find_file(musl_${name} ${file} NO_DEFAULT_PATH NO_CACHE
        PATHS /usr/lib/x86_64-linux-musl ${musl_prefixes} PATH_SUFFIXES lib)
endforeach()
if(musl_include_dir AND musl_rcrt1_o AND musl_crti_o AND musl_crtn_o AND musl_libc_a)
    set(musl_found ON)
else()
    set(musl_found OFF)
endif()

if(GREET_LIBC STREQUAL "musl" AND DEFINED GREET_STATIC AND NOT GREET_STATIC)
    message(FATAL_ERROR "greet is linked against musl only as a static-pie executable: "
        "drop -DGREET_STATIC=OFF, or configure with -DGREET_LIBC=glibc")
elseif(GREET_LIBC STREQUAL "musl" AND NOT musl_found)
    message(FATAL_ERROR "musl's static-pie start files, headers and libc.a were not found: "
        "install the Debian package musl-dev (or set GREET_MUSL_ROOT to a musl built from "
        "source), or configure with -DGREET_LIBC=glibc")
elseif(GREET_LIBC STREQUAL "musl" OR
       (GREET_LIBC STREQUAL "auto" AND musl_found AND (NOT DEFINED GREET_STATIC OR GREET_STATIC)))
    set(greet_libc musl)
    set(greet_static ON)
    message(STATUS "greet: static-pie against musl (${musl_libc_a})")
else()
    set(greet_libc glibc)
    if(DEFINED GREET_STATIC AND GREET_STATIC)
        set(greet_static ON)
    else()
        set(greet_static OFF)
    endif()
    if(greet_static)
        set(how static-pie)
    else()
        set(how "dynamically linked PIE")
    endif()
    if(GREET_LIBC STREQUAL "auto" AND NOT musl_found)
        message(STATUS "greet: ${how} against glibc "
            "(install the Debian package musl-dev for the faster musl build)")
    else()
        message(STATUS "greet: ${how} against glibc")
    endif()
endif()

# glibc's static-pie, where the compiler can link it: greet's with
# GREET_STATIC=ON, and a reference for the benchmark of the musl build.
if(greet_static)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("int main() {}" GREET_HAVE_GLIBC_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
if(GREET_HAVE_GLIBC_STATIC_PIE)
    add_library(greet_glibc_static_pie INTERFACE)
    # Not POSITION_INDEPENDENT_CODE: its -pie would undo -static-pie.
    target_compile_options(greet_glibc_static_pie INTERFACE -fPIE)
    target_link_options(greet_glibc_static_pie INTERFACE -static-pie)
endif()

add_library(greet_linkage INTERFACE)
if(greet_libc STREQUAL "musl")
    # musl's headers alone, and no C++ library or runtime: g++ adds
    # libstdc++ unless told -nostdlib, so the start files are listed here
    # in the order the compiler would link them, with libgcc for its helpers.
    foreach(file crtbeginS.o crtendS.o)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
            OUTPUT_VARIABLE ${file} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
        OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    target_compile_options(greet_linkage INTERFACE
        -nostdinc -isystem ${musl_include_dir} -fPIE -fno-exceptions -fno-rtti)
    target_link_options(greet_linkage INTERFACE
        -nostdlib -static-pie ${musl_rcrt1_o} ${musl_crti_o} ${crtbeginS.o})
    target_link_libraries(greet_linkage INTERFACE
        ${musl_libc_a} ${libgcc} ${crtendS.o} ${musl_crtn_o})
elseif(greet_static)
    if(NOT GREET_HAVE_GLIBC_STATIC_PIE)
        message(FATAL_ERROR
            "${CMAKE_CXX_COMPILER} cannot link a static-pie executable against glibc "
            "(on Debian it needs libc6-dev and libstdc++-12-dev). "
            "Configure without -DGREET_STATIC=ON for a dynamically linked build.")
    endif()
    target_link_libraries(greet_linkage INTERFACE greet_glibc_static_pie)
else()
    include(CheckPIESupported)
    check_pie_supported()
    set_target_properties(greet_linkage PROPERTIES INTERFACE_POSITION_INDEPENDENT_CODE ON)
endif()
