#!/usr/bin/env bash
# man_pages_test.sh MAN_DIR BIN_DIR: every manual page the build made renders
# without a warning, has its main sections, and names every option its
# program's --help lists (and kvnserver's page every command).
# Exit status 0 passed, 1 failed, 77 skipped (no man or groff here).
set -uo pipefail
mandir=$1 bindir=$2
status=0
fail() {
  echo "man pages: $*" >&2
  status=1
}

if command -v man >/dev/null 2>&1; then
  render() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null; }
elif command -v groff >/dev/null 2>&1; then
  render() { groff -ww -man -z "$1" 2>&1; }
else
  echo "man pages: neither man nor groff is here; skipped"
  exit 77
fi

# The page's text as written, without roff's escapes and font changes.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' -e 's/\\&//g' "$1"; }
# Options a help text lists: words starting with - after a blank, a bracket, a bar or a comma.
options_of() { grep -oE -- '(^|[][ (|,])--?[A-Za-z?][A-Za-z0-9?-]*' | sed -E 's/^[][ (|,]//' | sort -u; }

declare -A section=([kvnserver]=1 [didaziv]=8 [kvnlistener]=8 [dagent]=8)
for prog in kvnserver didaziv kvnlistener dagent; do
  page=$mandir/$prog.${section[$prog]}
  if [ ! -x "$bindir/$prog" ]; then
    continue
  fi
  [ -f "$page" ] || { fail "$page was not made"; continue; }
  warnings=$(render "$page")
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
  text=$(plain "$page")
  for sh in NAME SYNOPSIS DESCRIPTION OPTIONS; do
    grep -q "^\.SH $sh\$" <<<"$text" || fail "$page has no $sh section"
  done
  grep -q "^$prog - " <<<"$text" || fail "$page has no name line"
  helps=("$("$bindir/$prog" --help)")
  if [ "$prog" = kvnserver ]; then
    for cmd in backup list restore compare export import; do
      grep -qE "(^|[ .])$cmd( |\$)" <<<"$(grep -v '^\.\\"' <<<"$text")" || fail "$page does not describe $cmd"
      if h=$("$bindir/$prog" "$cmd" --help 2>/dev/null); then helps+=("$h"); fi
    done
  fi
  while IFS= read -r opt; do
    [ -n "$opt" ] || continue
    grep -qF -- "$opt" <<<"$text" || fail "$page does not name $opt of $prog's help"
  done < <(printf '%s\n' "${helps[@]}" | options_of)
done
[ $status = 0 ] && echo "man pages: every page renders without warnings and names its program's options"
exit $status
