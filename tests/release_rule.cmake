# The build's rule for the release and its date (cmake/release.cmake), on a
# table of changelogs that it writes in WORK_DIR: each gives its release, the
# entry that dates it and the manual page's date, and each one the rule must
# refuse fails a cmake -P of its own with the rule's message.
# usage: cmake -D WORK_DIR=DIR -P release_rule.cmake
# With -D CHANGELOG=FILE instead, it runs the rule on FILE alone, as the
# refusals do.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/release.cmake)
if(DEFINED CHANGELOG)
    greet_release_from_changelog(${CHANGELOG} release date page_date)
    message("${release}, dated ${date}: ${page_date}")
    return()
endif()

set(failures 0)
set(cases 0)

# Writes WORK_DIR/NAME/changelog from ENTRIES, newest first, each
# "VERSION DISTRIBUTION DATE" as dch writes them; sets changelog and dates,
# each entry's date in order.
function(write_changelog name)
    set(text "")
    set(entry_dates "")
    foreach(entry IN LISTS ARGN)
        if(NOT entry MATCHES "^([^ ]+) ([^ ]+) (.*)$")
            message(FATAL_ERROR "case ${name}: entry \"${entry}\" is not \"VERSION DISTRIBUTION DATE\"")
        endif()
        string(APPEND text "greet (${CMAKE_MATCH_1}) ${CMAKE_MATCH_2}; urgency=medium\n\n"
            "  * Upload.\n\n -- The greet authors <greet@example.org>  ${CMAKE_MATCH_3}\n\n")
        list(APPEND entry_dates "${CMAKE_MATCH_3}")
    endforeach()
    set(changelog ${WORK_DIR}/${name}/changelog)
    file(WRITE ${changelog} "${text}")
    set(changelog ${changelog} PARENT_SCOPE)
    set(dates "${entry_dates}" PARENT_SCOPE)
endfunction()

# The rule on the changelog of ENTRIES gives RELEASE, dated by the entry
# numbered DATED_BY (1 is the latest), whose day the page gives as PAGE_DATE.
function(check name release dated_by page_date)
    write_changelog(${name} ${ARGN})
    greet_release_from_changelog(${changelog} got_release got_date got_page_date)
    math(EXPR index "${dated_by} - 1")
    list(GET dates ${index} date)
    set(want "${release}, dated ${date}: ${page_date}")
    set(got "${got_release}, dated ${got_date}: ${got_page_date}")
    math(EXPR cases "${cases} + 1")
    set(cases ${cases} PARENT_SCOPE)
    if(NOT got STREQUAL want)
        message("FAIL ${name}: ${got}\n  want ${want}")
        math(EXPR failures "${failures} + 1")
        set(failures ${failures} PARENT_SCOPE)
    endif()
endfunction()

# The rule refuses the changelog of ENTRIES, with a message that matches
# MESSAGE.
function(refused name message)
    write_changelog(${name} ${ARGN})
    execute_process(COMMAND ${CMAKE_COMMAND} -D CHANGELOG=${changelog}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    # CMake wraps an error's text at spaces, indenting each line.
    string(REPLACE "\n  " " " text "${output}")
    math(EXPR cases "${cases} + 1")
    set(cases ${cases} PARENT_SCOPE)
    if(status EQUAL 0 OR NOT text MATCHES "${message}")
        string(STRIP "${output}" output)
        message("FAIL ${name}: exit status ${status}, not refused with \"${message}\":\n${output}")
        math(EXPR failures "${failures} + 1")
        set(failures ${failures} PARENT_SCOPE)
    endif()
endfunction()

set(released "1.0.0 unstable Wed, 16 Dec 2026 00:00:00 +0000")
#     case           release  dated by  page date
check(binNMU         1.0.0    3  "December 16, 2026"
    "1.0.0+b2 unstable Fri, 18 Dec 2026 10:00:00 +0000"
    "1.0.0+b1 unstable Thu, 17 Dec 2026 10:00:00 +0000"
    ${released})
check(NMU            1.0.0    2  "December 16, 2026"
    "1.0.0+nmu1 unstable Sat, 19 Dec 2026 12:00:00 +0100" ${released})
check(backport       1.0.0    2  "December 16, 2026"
    "1.0.0~bpo13+1 trixie-backports Mon, 04 Jan 2027 09:00:00 +0000" ${released})
check(stable-update  1.0.0    2  "December 16, 2026"
    "1.0.0+deb13u1 trixie Tue, 05 Jan 2027 09:00:00 +0000" ${released})
# A new epoch names the release as ever; its own entry dates the release
# when no older entry is exactly the release, epoch aside.
check(epoch          1.0.0    2  "December 16, 2026"
    "1:1.0.0 unstable Fri, 08 Jan 2027 09:00:00 +0000" ${released})
check(epoch-binNMU   1.0.0    2  "January 8, 2027"
    "1:1.0.0+b1 unstable Sat, 09 Jan 2027 09:00:00 +0000"
    "1:1.0.0 unstable Fri, 08 Jan 2027 09:00:00 +0000"
    "2.0.0 unstable Thu, 07 Jan 2027 09:00:00 +0000")
check(pre-release    1.0.2    1  "December 20, 2026"
    "1.0.2~rc1 experimental Sun, 20 Dec 2026 09:00:00 +0000"
    "1.0.1 unstable Sat, 19 Dec 2026 09:00:00 +0000" ${released})
check(UNRELEASED     1.0.1    1  "December 17, 2026"
    "1.0.1 UNRELEASED Thu, 17 Dec 2026 15:00:00 +0000" ${released})
# The day the entry reads, in its own zone, whichever side of UTC.
check(zone-ahead     1.0.1    1  "December 18, 2026"
    "1.0.1 unstable Fri, 18 Dec 2026 08:00:00 +1100" ${released})
check(zone-behind    1.0.1    1  "December 17, 2026"
    "1.0.1 unstable Thu, 17 Dec 2026 20:00:00 -0800" ${released})

#       case, the message that refuses it
refused(no-release "changelog's latest entry names no release"
    "unreleased unstable Thu, 17 Dec 2026 09:00:00 +0000" ${released})
refused(date-not-dch
    "release date \"2026-12-16 00:00:00 \\+0000\" is not as dch writes it"
    "1.0.0 unstable 2026-12-16 00:00:00 +0000")
refused(month-not-English
    "release date \"Wed, 16 Dez 2026 00:00:00 \\+0000\" is not as dch writes it: its month is not English"
    "1.0.0 unstable Wed, 16 Dez 2026 00:00:00 +0000")

if(failures)
    message(FATAL_ERROR "${failures} of ${cases} changelogs read wrong")
endif()
message("ok: ${cases} changelogs, each read as the release rule says")
