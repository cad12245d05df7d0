#!/usr/bin/env bash
# Checks a manual page against its program: the same options as --help
# (the page is made from it, so a difference means help2man misread the
# text), and the version that --version prints.
#   check_man_page.sh PROGRAM PAGE
set -euo pipefail
program=$1
page=$2
[ -f "$page" ] || { echo "FAIL: no manual page $page"; exit 1; }

# Options as words: "-o", "--stub", not the "-1252" of "Windows-1252".
options() { grep -oE -- '(^|[][ |,(])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[][ |,(]//' | sort -u; }

failed=0
help_options=$("$program" --help | options)
page_options=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page" | options)
if [ "$help_options" != "$page_options" ]; then
  echo "FAIL: the options of --help and of $page differ (< --help, > page):"
  diff <(echo "$help_options") <(echo "$page_options") || true
  failed=1
fi
[ -n "$help_options" ] || { echo "FAIL: no options in --help"; failed=1; }

# The page as a reader sees it, one paragraph a line: without a warning from
# groff, and with every usage line of --help in its synopsis.
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "FAIL: groff warns about $page: $warnings"; failed=1; }
shown=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | col -b | tr -s ' ')
synopsis=$(sed -n '/^SYNOPSIS$/,/^[A-Z]/p' <<<"$shown")
while read -r line; do
  grep -qxF -- " $line" <<<"$synopsis" || { echo "FAIL: the synopsis lacks: $line"; failed=1; }
done < <("$program" --help | sed -n 's/^\(Usage\|  or\): *//p' | tr -s ' ')

version=$("$program" --version)
[[ $version =~ ^[a-z-]+\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: --version says: $version"; failed=1; }
grep -qF "\"$version\"" <(grep '^\.TH ' "$page") || { echo "FAIL: $page's title line lacks \"$version\""; failed=1; }

[ $failed -eq 0 ] && echo "ok: $page has the options of $program --help ($(wc -l <<<"$help_options")), $version"
exit $failed
