#!/usr/bin/env bash
# What is written twice agrees: the manual page is dated as the release
# (RELEASE_DATE, as CMakeLists.txt reads it from debian/changelog), and
# debian/copyright holds LICENSE's text.
# usage: facts_agree.sh SOURCE_DIR RELEASE_DATE
set -euo pipefail
source_dir=$1 released=$2
page_date=$(sed -n 's/^\.Dd //p' "$source_dir"/man/greet.1)
# Each parsed on its own, so that a date that does not parse fails the check.
release_day=$(date -u -d "$released" +%F)
page_day=$(date -u -d "$page_date" +%F)
[ "$release_day" = "$page_day" ] ||
    { echo "man/greet.1 is dated $page_date, the release $released"; exit 1; }
# LICENSE's paragraphs after its copyright line, indented as Debian's
# copyright format has them, are the text of its stand-alone License
# paragraph, the last.
diff <(sed '1,/^Copyright/d' "$source_dir"/LICENSE | sed '1{/^$/d}; s/^$/./; s/^/ /') \
    <(awk '/^License: /{text = ""; next} /^ /{text = text $0 "\n"} END{printf "%s", text}' \
        "$source_dir"/debian/copyright) ||
    { echo "debian/copyright's licence is not LICENSE's"; exit 1; }
echo "ok: the manual page's date and the copyright file's licence"
