#!/usr/bin/env bash
# The main job through kvnserver: build, back up a sample tree (or the
# directory named as the first argument), list, restore into a new directory,
# compare, check the restored tree against the source, and print what happened. Each step reports its own exit status and
# the script goes on, so that it shows how far the agent gets.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 1
kvn=$PWD/build/bin/kvnserver

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KVN_DATA=$work/store

src=${1:-}
if [ -z "$src" ]; then
  src=$work/sample
  mkdir -p "$src/docs/notes" "$src/empty"
  printf 'hello\n' >"$src/hello.txt"
  head -c 300000 /dev/urandom >"$src/random.bin"
  seq 1 20000 >"$src/docs/numbers.txt"
  printf 'a note\n' >"$src/docs/notes/n1.txt"
  ln -s hello.txt "$src/link-to-hello"
fi
src=$(cd "$src" && pwd)

step() {
  echo "== $*"
  "$@"
  echo "   (exit status $?)"
}

step "$kvn" backup "$src"
step "$kvn" list
verdict=1
session=$("$kvn" list --json | sed -n 's/.*"number": \([0-9]*\).*/\1/p' | tail -1)
if [ -n "$session" ]; then
  verdict=0
  step "$kvn" list "$session"
  step "$kvn" restore "$session" --to "$work/restored"
  step "$kvn" compare "$session"
fi
echo "== agent log ($KVN_DATA/agent/logs/uag.log)"
tail -n 40 "$KVN_DATA/agent/logs/uag.log" 2>/dev/null || true
if [ -n "$session" ]; then
  # The session's root is the mount point of the file system that holds the
  # source; the restore keeps each entry's path below it under --to.
  root=$("$kvn" list --json | sed -n "s/.*\"number\": $session, .*\"root\": \"\([^\"]*\)\".*/\1/p")
  restored=$work/restored${src#"${root%/}"}
  echo "== restored tree ($restored, below the session root $root) compared with $src"
  bash scripts/compare_trees.sh "$src" "$restored" || verdict=1
fi
# The script's status is the verdict on the restored tree.
exit "$verdict"
