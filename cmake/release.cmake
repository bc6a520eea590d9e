# greet_release_from_changelog(CHANGELOG RELEASE_VAR DATE_VAR PAGE_DATE_VAR)
#
# Reads the release from CHANGELOG, a debian/changelog, and sets in the
# caller:
# - RELEASE_VAR, the release: of the latest entry's version (its header
#   "greet (VERSION) ..."), after any epoch "N:", the leading numbers and
#   dots, so that the archive's own uploads of a release (1.0.0+b1,
#   1.0.0+nmu1, 1.0.0~bpo13+1, 1.0.0+deb13u1, 1:1.0.0) build that release,
#   while the package's version stays dpkg's;
# - DATE_VAR, the release date, as the trailer (" -- NAME <ADDRESS>  DATE")
#   of the oldest entry whose version, epoch aside, is exactly the release
#   reads it, or the latest entry's if there is none: a later upload of the
#   release (an epoch's too) dates its manual page as the release, and a
#   pre-release (1.0.2~rc1) or an UNRELEASED entry is dated by itself;
# - PAGE_DATE_VAR, that date as the manual page's .Dd gives it, "Month D,
#   YYYY", on the day the entry reads in the zone it was written in
#   ("Fri, 18 Dec 2026 08:00:00 +1100" is December 18, 2026).
# A changelog whose latest entry names no release, or whose release date is
# not as dch writes it, is refused with FATAL_ERROR.
function(greet_release_from_changelog changelog release_var date_var page_date_var)
    unset(version)
    unset(release)
    unset(latest_date)
    unset(release_date)
    # Newest first: each header, then its entry's trailer.
    file(STRINGS ${changelog} lines REGEX "^(greet \\(| -- .*>  )")
    foreach(line IN LISTS lines)
        if(line MATCHES "^greet \\(([0-9]+:)?([^)]*)\\)")
            set(version "${CMAKE_MATCH_2}")
            if(NOT DEFINED release)
                string(REGEX MATCH "^[0-9.]+" release "${version}")
            endif()
        else()
            string(REGEX REPLACE "^.*>  " "" date "${line}")
            if(NOT DEFINED latest_date)
                set(latest_date "${date}")
            endif()
            # Older entries come later, so the oldest of the release's is kept.
            if(version STREQUAL release)
                set(release_date "${date}")
            endif()
        endif()
    endforeach()
    if(NOT release)
        message(FATAL_ERROR "${changelog}'s latest entry names no release")
    endif()
    if(NOT DEFINED release_date)
        set(release_date "${latest_date}")
    endif()

    # The day as the entry reads it, its time and zone left aside.
    if(NOT release_date MATCHES
            "^[A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "${changelog}'s release date \"${release_date}\" is not as dch writes it")
    endif()
    math(EXPR day ${CMAKE_MATCH_1})
    set(abbreviation ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    set(months January February March April May June July August September October November December)
    list(TRANSFORM months REPLACE "^(...).*" "\\1" OUTPUT_VARIABLE abbreviations)
    list(FIND abbreviations ${abbreviation} month)
    if(month EQUAL -1)
        message(FATAL_ERROR "${changelog}'s release date \"${release_date}\" is not as dch writes it: "
            "its month is not English")
    endif()
    list(GET months ${month} month)

    set(${release_var} ${release} PARENT_SCOPE)
    set(${date_var} "${release_date}" PARENT_SCOPE)
    set(${page_date_var} "${month} ${day}, ${year}" PARENT_SCOPE)
endfunction()
