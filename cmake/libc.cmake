# Chooses the C library greet is linked against and how, and defines the
# interface target greet_linkage that carries it (greet and the benchmark's
# empty program link it).
#
#   GREET_LIBC    auto (musl when it is found, else glibc), musl or glibc
#   GREET_STATIC  static-pie (ON) or dynamically linked PIE (OFF); empty
#                 (the default), it is ON for musl, which is only ever linked
#                 static-pie, and OFF for glibc, so that greet gets the
#                 system's C library updates and avoids glibc's static
#                 start-up (INSTALL.md, Variants)
#   GREET_MUSL_ROOT  where musl is taken from: ROOT/include and ROOT/lib;
#                 unset, Debian's musl-dev for the target's architecture
#
# Sets greet_libc (musl or glibc), greet_static (ON or OFF), greet_optimised
# (a generator expression, true where optimised), and musl_include_dir and
# musl_lib_dir (the musl looked for, found or not), and defines
# greet_glibc_hardening, which every glibc linkage links, and
# greet_glibc_static_pie, the glibc static-pie linkage, where it is used.

set(GREET_LIBC auto CACHE STRING "C library for greet: auto, musl or glibc")
set_property(CACHE GREET_LIBC PROPERTY STRINGS auto musl glibc)
if(NOT GREET_LIBC MATCHES "^(auto|musl|glibc)$")
    message(FATAL_ERROR "GREET_LIBC is ${GREET_LIBC}: it must be auto, musl or glibc")
endif()
set(GREET_STATIC "" CACHE STRING
    "Link static-pie (ON) or as a dynamically linked PIE (OFF); empty: by the C library")
set_property(CACHE GREET_STATIC PROPERTY STRINGS "" ON OFF)
set(GREET_MUSL_ROOT "" CACHE PATH
    "A musl of its own (its --prefix, with include/ and lib/); unset, Debian's musl-dev")

# Headers, start files and libc.a all come from one musl, never a mixture.
# Debian's musl-dev:ARCH puts them in musl's multiarch folders, named as the
# compiler's glibc ones but for the C library: i386 for every x86 of 32
# bits, musleabihf for gnueabihf, and no ABI suffix for mips64el's gnuabi64.
string(REGEX REPLACE "^i[3-6]86-" "i386-" musl_triplet "${CMAKE_CXX_LIBRARY_ARCHITECTURE}")
string(REGEX REPLACE "-gnu((eabi(hf)?)?)(abi64)?$" "-musl\\1" musl_triplet "${musl_triplet}")
if(GREET_MUSL_ROOT)
    set(musl_include_dir ${GREET_MUSL_ROOT}/include)
    set(musl_lib_dir ${GREET_MUSL_ROOT}/lib)
else()
    set(musl_include_dir /usr/include/${musl_triplet})
    set(musl_lib_dir /usr/lib/${musl_triplet})
endif()
set(musl_missing)
foreach(file ${musl_include_dir}/stdio.h ${musl_lib_dir}/rcrt1.o ${musl_lib_dir}/crti.o
        ${musl_lib_dir}/crtn.o ${musl_lib_dir}/libc.a)
    if(NOT EXISTS ${file})
        list(APPEND musl_missing ${file})
    endif()
endforeach()
if(GREET_MUSL_ROOT AND musl_missing)
    list(JOIN musl_missing ", " musl_missing)
    message(FATAL_ERROR "GREET_MUSL_ROOT is ${GREET_MUSL_ROOT}, which lacks ${musl_missing}")
endif()
if(musl_missing)
    set(musl_found OFF)
    # The package that has it, by the target's Debian name where dpkg knows
    # the triplet (riscv64 has no musl in Debian 12, but the name stands).
    set(musl_package musl-dev)
    if(greet_deb_arch)
        set(musl_package musl-dev:${greet_deb_arch})
    endif()
else()
    set(musl_found ON)
endif()

# The C library and the linkage, from GREET_LIBC, GREET_STATIC and what was
# found: auto takes musl where it is found, unless GREET_STATIC is OFF, which
# only glibc can be; an empty GREET_STATIC follows the C library.
if(NOT GREET_LIBC STREQUAL "auto")
    set(greet_libc ${GREET_LIBC})
elseif(musl_found AND (GREET_STATIC STREQUAL "" OR GREET_STATIC))
    set(greet_libc musl)
else()
    set(greet_libc glibc)
endif()
if(GREET_STATIC STREQUAL "" AND greet_libc STREQUAL "musl")
    set(greet_static ON)
elseif(GREET_STATIC)
    set(greet_static ON)
else()
    set(greet_static OFF)
endif()

# greet is PIE in every build. Debian's gcc and clang compile and link PIE
# by default, and are given no flag for it, as dpkg-buildflags gives none:
# a PIE flag on one line of a build's log makes blhc ask for PIE on every
# line, the tests' too. A compiler that does not is given its -fPIE, and
# -pie for the dynamic link: the program checked fails to compile without
# __PIE__, and is linked, and its ELF type read, ET_DYN (3) for a PIE.
try_compile(pie_compiled SOURCE_FROM_CONTENT default_pie.cpp
    "#ifndef __PIE__\n#error not PIE by default\n#endif\nint main() {}\n"
    NO_CACHE COPY_FILE ${PROJECT_BINARY_DIR}/CMakeFiles/default_pie)
set(default_pie OFF)
if(pie_compiled)
    file(READ ${PROJECT_BINARY_DIR}/CMakeFiles/default_pie elf_type OFFSET 16 LIMIT 2 HEX)
    if(elf_type MATCHES "^(0300|0003)$")
        set(default_pie ON)
    endif()
endif()
if(default_pie)
    set(pie_compile_options)
else()
    set(pie_compile_options ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
endif()

# Whether glibc's static-pie can be linked, where it is used: greet's with
# GREET_STATIC=ON, and a reference for the benchmark of the musl build.
if(greet_static AND (greet_libc STREQUAL "glibc" OR GREET_BENCHMARK))
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS ${pie_compile_options})
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("int main() {}" GREET_HAVE_GLIBC_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()

# What cannot be is refused, with what to do instead.
if(greet_libc STREQUAL "musl" AND NOT greet_static)
    message(FATAL_ERROR "greet is linked against musl only as a static-pie executable: "
        "drop -DGREET_STATIC=OFF, or configure with -DGREET_LIBC=glibc")
elseif(greet_libc STREQUAL "musl" AND NOT musl_found)
    message(FATAL_ERROR "musl's static-pie start files, headers and libc.a were not found "
        "in ${musl_lib_dir}: install the Debian package ${musl_package} (or set "
        "GREET_MUSL_ROOT to a musl of its own), or configure with -DGREET_LIBC=glibc")
elseif(greet_libc STREQUAL "glibc" AND greet_static AND NOT GREET_HAVE_GLIBC_STATIC_PIE)
    message(FATAL_ERROR
        "${CMAKE_CXX_COMPILER} cannot link a static-pie executable against glibc "
        "(on Debian it needs libc6-dev, and the static libstdc++ that g++ brings). "
        "Configure without -DGREET_STATIC=ON for a dynamically linked build.")
endif()

# One line says what greet is, and why where it is not what a user may expect.
if(greet_static)
    set(how static-pie)
else()
    set(how "dynamically linked PIE")
endif()
if(greet_libc STREQUAL "musl")
    message(STATUS "greet: static-pie against musl (${musl_lib_dir})")
elseif(GREET_LIBC STREQUAL "auto" AND NOT musl_found)
    message(STATUS "greet: ${how} against glibc "
        "(install the Debian package ${musl_package} for the faster musl build)")
elseif(GREET_LIBC STREQUAL "auto")
    message(STATUS "greet: ${how} against glibc "
        "(GREET_STATIC is OFF, and musl is linked only static-pie)")
else()
    message(STATUS "greet: ${how} against glibc")
endif()

# glibc's start-up, ld.so's or a static-pie's own, write-protects the RELRO
# segment once it has relocated it, so glibc builds are linked with full
# RELRO, and fortified where optimised. musl builds go without both (see
# greet_linkage below).
add_library(greet_glibc_hardening INTERFACE)
target_link_options(greet_glibc_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
# _FORTIFY_SOURCE does nothing without the optimiser, so greet_optimised is
# true for the configurations whose flags' last -O is another than -O0 (not
# for Debug, nor for None without flags), and those are fortified. A
# distribution may set its own level in a configuration's flags; it is
# never redefined.
set(optimised_configs)
set(fortified_configs)
foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES CMAKE_BUILD_TYPE)
    string(TOUPPER "${config}" upper)
    set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
    string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
    list(POP_BACK levels level)
    if(level AND NOT level MATCHES "-O0$")
        list(APPEND optimised_configs ${config})
        if(NOT flags MATCHES "_FORTIFY_SOURCE")
            list(APPEND fortified_configs ${config})
        endif()
    endif()
endforeach()
list(JOIN optimised_configs "," optimised_configs)
list(JOIN fortified_configs "," fortified_configs)
if(optimised_configs)
    set(greet_optimised "$<CONFIG:${optimised_configs}>")
else()
    set(greet_optimised 0)
endif()
if(fortified_configs)
    target_compile_definitions(greet_glibc_hardening INTERFACE
        $<$<CONFIG:${fortified_configs}>:_FORTIFY_SOURCE=2>)
endif()

# glibc's static-pie linkage, where it can be linked.
if(GREET_HAVE_GLIBC_STATIC_PIE)
    add_library(greet_glibc_static_pie INTERFACE)
    # Not POSITION_INDEPENDENT_CODE: its -pie would undo -static-pie.
    target_compile_options(greet_glibc_static_pie INTERFACE ${pie_compile_options})
    target_link_options(greet_glibc_static_pie INTERFACE -static-pie)
    target_link_libraries(greet_glibc_static_pie INTERFACE greet_glibc_hardening)
endif()

add_library(greet_linkage INTERFACE)
if(greet_libc STREQUAL "musl")
    # musl's headers, start files and libc alone: -nodefaultlibs drops the
    # C++ library and glibc but keeps the compiler's start-file rules, and
    # -B makes those take musl's rcrt1.o, crti.o and crtn.o; libgcc serves
    # the compiler's own helpers. musl has no _FORTIFY_SOURCE. No RELRO,
    # which musl's static start-up never write-protects, and no BIND_NOW,
    # which binds nothing where no dynamic linker runs: these come after a
    # distribution's LDFLAGS, and undo any -z relro or -z now there.
    target_compile_options(greet_linkage INTERFACE
        -nostdinc -isystem ${musl_include_dir} ${pie_compile_options} -fno-exceptions -fno-rtti)
    # Not every target's compiler makes -static-pie a static link (armhf's,
    # armel's and mips64el's name the dynamic linker and libc.so), so the
    # linker is told outright: static libraries, no interpreter. arm's libgcc
    # then calls raise, which libc.a has once more.
    target_link_options(greet_linkage INTERFACE LINKER:-z,norelro LINKER:-z,lazy
        -static-pie LINKER:-Bstatic LINKER:--no-dynamic-linker
        -nodefaultlibs -B${musl_lib_dir}/ -L${musl_lib_dir})
    target_link_libraries(greet_linkage INTERFACE c gcc c)
elseif(greet_static)
    target_link_libraries(greet_linkage INTERFACE greet_glibc_static_pie)
else()
    if(NOT default_pie)
        include(CheckPIESupported)
        check_pie_supported()
        set_target_properties(greet_linkage PROPERTIES INTERFACE_POSITION_INDEPENDENT_CODE ON)
    endif()
    target_link_libraries(greet_linkage INTERFACE greet_glibc_hardening)
endif()
