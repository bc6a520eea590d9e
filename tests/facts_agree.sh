#!/usr/bin/env bash
# What is written twice agrees: the manual page that the build wrote, PAGE,
# names greet's RELEASE and carries the day of RELEASE_DATE, in the zone it
# was written in, both as the build's rule (cmake/release.cmake) read them
# from debian/changelog; and debian/copyright holds LICENSE's text. Which
# entry the rule picks is the release_rule test's to check, not this one's.
# usage: facts_agree.sh SOURCE_DIR PAGE RELEASE RELEASE_DATE
set -euo pipefail
source_dir=$1 page=$2 release=$3 released=$4
page_os=$(sed -n 's/^\.Os //p' "$page")
[ "$page_os" = "greet $release" ] ||
    { echo "$page names \"$page_os\", not greet's release $release"; exit 1; }
page_date=$(sed -n 's/^\.Dd //p' "$page")
# Each parsed on its own, so that a date that does not parse fails the
# check; the entry's day is its own, without its time and zone.
release_day=$(date -u -d "$(cut -d ' ' -f 1-4 <<<"$released")" +%F)
page_day=$(date -u -d "$page_date" +%F)
[ "$release_day" = "$page_day" ] ||
    { echo "$page is dated $page_date, the release $released"; exit 1; }
# LICENSE's paragraphs after its copyright line, indented as Debian's
# copyright format has them, are the text of its stand-alone License
# paragraph, the last.
diff <(sed '1,/^Copyright/d' "$source_dir"/LICENSE | sed '1{/^$/d}; s/^$/./; s/^/ /') \
    <(awk '/^License: /{text = ""; next} /^ /{text = text $0 "\n"} END{printf "%s", text}' \
        "$source_dir"/debian/copyright) ||
    { echo "debian/copyright's licence is not LICENSE's"; exit 1; }
echo "ok: the manual page's release and date, and the copyright file's licence"
