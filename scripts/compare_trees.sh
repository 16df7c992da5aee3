#!/usr/bin/env bash
# compare_trees.sh SOURCE RESTORED: compares a restored tree with its source in
# everything a restore keeps: kinds, modes, owners, sizes, contents, link
# targets, and the modification times of files and directories, empty
# directories included (the top directories themselves are not compared).
# Prints one verdict line, then what differs; exit status 0 when they match,
# 1 when they differ, 2 for a usage error.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: compare_trees.sh SOURCE RESTORED" >&2
  exit 2
fi
src=$1 got=$2
if [ ! -d "$src" ]; then
  echo "compare_trees.sh: $src is not a directory" >&2
  exit 2
fi
if [ ! -d "$got" ]; then
  echo "restored tree differs from the source: $got does not exist"
  exit 1
fi

# What a restore must keep of every entry below a directory, one NUL-separated
# record each: path, kind, mode, owner:group (numbers), size (not for
# directories), modification time in whole seconds (not for symbolic links),
# link target.
tree_facts() {
  (cd "$1" && find . -mindepth 1 -printf '%P\0%y\0%m\0%U:%G\0%s\0%T@\0%l\0')
}

compare_trees() {
  local src=$1 got=$2 p y m o s t l side
  local -A facts_src facts_got
  local -a diffs=()
  for side in src got; do
    while IFS= read -r -d '' p && IFS= read -r -d '' y && IFS= read -r -d '' m && IFS= read -r -d '' o &&
      IFS= read -r -d '' s && IFS= read -r -d '' t && IFS= read -r -d '' l; do
      [ "$y" = d ] && s=-
      t=${t%%.*}
      [ "$y" = l ] && t=-
      if [ "$side" = src ]; then facts_src[$p]="kind $y, mode $m, owner $o, size $s, mtime $t, target '$l'"
      else facts_got[$p]="kind $y, mode $m, owner $o, size $s, mtime $t, target '$l'"; fi
    done < <(tree_facts "$([ "$side" = src ] && echo "$src" || echo "$got")")
  done
  for p in "${!facts_src[@]}"; do
    if [ -z "${facts_got[$p]+x}" ]; then
      diffs+=("missing from the restore: $p (${facts_src[$p]})")
    elif [ "${facts_src[$p]}" != "${facts_got[$p]}" ]; then
      diffs+=("$p: source has ${facts_src[$p]}; restored has ${facts_got[$p]}")
    elif [ -f "$src/$p" ] && [ ! -L "$src/$p" ] && ! cmp -s "$src/$p" "$got/$p"; then
      diffs+=("$p: contents differ")
    fi
  done
  for p in "${!facts_got[@]}"; do
    [ -z "${facts_src[$p]+x}" ] && diffs+=("not in the source: $p (${facts_got[$p]})")
  done
  if [ ${#diffs[@]} -eq 0 ]; then
    echo "restored tree matches the source (${#facts_src[@]} entries: kinds, modes, owners, sizes, contents, link targets, times)"
    return 0
  fi
  local n=${#diffs[@]}
  echo "restored tree differs from the source in $n $([ "$n" -eq 1 ] && echo entry || echo entries):"
  printf '%s\n' "${diffs[@]}" | sort | head -20 | sed 's/^/   /'
  [ "$n" -gt 20 ] && echo "   ... and $((n - 20)) more"
  return 1
}

compare_trees "$src" "$got"
