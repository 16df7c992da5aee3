#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR install|deb
#
# Installs the build as a user would (install: cmake --install into a fresh
# DESTDIR; deb: the .deb that cpack makes, installed by dpkg into an empty root), checks what
# went where, that no installed file names the build directory, and then backs
# up, lists, restores and compares a tree with the installed programs only:
# with no environment but PATH and HOME, and, where a mount namespace can be
# made, with the build and source trees hidden under empty file systems.
# Exit status 0 passed, 1 failed, 77 skipped.
set -euo pipefail

if [ "${1:-}" = --inner ]; then
  inner=1
  shift
else
  inner=0
fi
if [ $inner = 1 ]; then
  build=$1 source=$2 mode=$3  # absolute already, and maybe hidden
else
  build=$(cd "$1" && pwd -P) source=$(cd "$2" && pwd -P) mode=$3
fi

fail() {
  echo "install test: $*" >&2
  exit 1
}

# ---- Inside: only the installed tree is used --------------------------------
if [ $inner = 1 ]; then
  root=$4 work=$5 hidden=$6
  cd /
  if [ -e "$build/CMakeCache.txt" ] || [ -e "$source/CMakeLists.txt" ]; then
    [ "$hidden" = 0 ] || fail "the build and source trees are still reachable in the mount namespace"
    echo "install test: no mount namespace here: the build and source trees stay reachable, only the environment is cleared"
  fi
  kvn=$root/usr/bin/kvnserver
  run() { timeout 120 env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C "$@"; }

  # A small tree with what a restore must keep: empty directory, modes, times,
  # a symbolic link, a hard link, an owner other than root's when we are root.
  t=$work/tree
  mkdir -p "$t/sub/deep" "$t/empty"
  printf 'hello install\n' >"$t/small.txt"
  : >"$t/empty.txt"
  head -c 300000 /dev/urandom >"$t/sub/deep/data.bin"
  printf 'a\n' >"$t/sub/a.txt"
  ln -s sub/a.txt "$t/link"
  ln "$t/sub/a.txt" "$t/hard"
  chmod 0640 "$t/small.txt"
  chmod 0711 "$t/empty"
  chmod 0750 "$t/sub"
  [ "$(id -u)" = 0 ] && chown 1234:5678 "$t/small.txt" "$t/empty"
  find "$t" -mindepth 1 -depth -exec touch -h -d '2024-05-06 07:08:09' {} +

  out=$(run "$kvn" --version 2>&1) || fail "kvnserver --version failed: $out"
  grep -q "^agent $root/usr/libexec/didaziv/didaziv: " <<<"$out" || fail "kvnserver does not take the installed agent: $out"

  store=$work/store
  out=$(run "$kvn" --data "$store" backup --keep-atime "$t" 2>&1) || fail "backup from the installed tree failed: $out"
  grep -q '^session 1' <<<"$out" || fail "backup did not report session 1: $out"
  listing=$(run "$kvn" --data "$store" list 1 2>&1) || fail "list failed: $listing"
  for name in small.txt sub/deep/data.bin link empty; do
    grep -q "$name" <<<"$listing" || fail "list 1 does not name $name: $listing"
  done
  out=$(run "$kvn" --data "$store" restore 1 --to "$work/out" 2>&1) || fail "restore from the installed tree failed: $out"
  # The session's root is the mount point that holds the tree; the restore keeps the path below it.
  mnt=$(stat -c %m "$t" 2>/dev/null || df --output=target "$t" | tail -1)
  below=${t#"$mnt"}
  bash "$work/compare_trees.sh" "$t" "$work/out/${below#/}" || fail "the restored tree differs from the source"
  out=$(run "$kvn" --data "$store" compare 1 2>&1) || fail "compare with the disk failed: $out"
  # The agent was the installed one, with the installed message directory.
  grep -q "Backing up" "$store/agent/logs/uag.log" || fail "the agent's log has no backup in it"
  # A local job: kvnserver starts the installed device agent too.
  out=$(run "$kvn" --data "$store" backup --local --keep-atime "$t" 2>&1) || fail "a local backup failed: $out"
  session=$(sed -n 's/^session \([0-9]*\).*/\1/p;T;q' <<<"$out")
  out=$(run "$kvn" --data "$store" restore "$session" --local --to "$work/out-local" 2>&1) ||
    fail "a local restore failed: $out"
  bash "$work/compare_trees.sh" "$t" "$work/out-local/${below#/}" || fail "the tree restored locally differs from the source"

  # The installed listener finds its agent and messages from its own place too:
  # a job through it on the loopback, with a key of the store's.
  if [ -x "$root/usr/bin/kvnlistener" ]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    out=$(run "$kvn" --data "$store" host add h1 "127.0.0.1:$port" --key-out "$work/listener.keys" 2>&1) ||
      fail "host add failed: $out"
    # Not through run: $! must be the listener's own time limit, which passes SIGTERM on.
    timeout 120 env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C "$root/usr/bin/kvnlistener" \
      --listen "127.0.0.1:$port" --keys "$work/listener.keys" --object-home "$work/host-home" \
      --log "$work/listener.log" </dev/null &
    lpid=$!
    trap 'kill $lpid 2>/dev/null; wait $lpid 2>/dev/null' EXIT
    for _ in $(seq 100); do
      grep -q "listening on" "$work/listener.log" 2>/dev/null && break
      kill -0 $lpid 2>/dev/null || break
      sleep 0.1
    done
    grep -q "listening on" "$work/listener.log" 2>/dev/null ||
      fail "the installed kvnlistener does not listen: $(cat "$work/listener.log" 2>/dev/null)"
    out=$(run "$kvn" --data "$store" backup --host h1 "$t" 2>&1) ||
      fail "backup through the installed listener failed: $out $(cat "$work/listener.log")"
    session=$(sed -n 's/^session \([0-9]*\).*/\1/p;T;q' <<<"$out")
    out=$(run "$kvn" --data "$store" restore "$session" --host h1 --to "$work/out-host" 2>&1) ||
      fail "restore through the installed listener failed: $out"
    bash "$work/compare_trees.sh" "$t" "$work/out-host/${t#/}" ||
      fail "the tree restored through the listener differs from the source"
    kill -TERM $lpid
    wait $lpid || fail "kvnlistener did not end cleanly on SIGTERM: $(cat "$work/listener.log")"
    trap - EXIT
    grep -q "job started" "$work/listener.log" || fail "the listener's log has no job: $(cat "$work/listener.log")"
  fi
  echo "install test ($mode): backup, list, restore and compare ran from the installed tree"
  exit 0
fi

# ---- Outside: make the installed tree ---------------------------------------
work=$(mktemp -d /tmp/dz-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root" "$work/home"

case $mode in
  install)
    DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
      { cat "$work/install.log" >&2; fail "cmake --install failed"; }
    ;;
  deb)
    [ "$(id -u)" = 0 ] || { echo "install test: dpkg needs root to install the package; skipped"; exit 77; }
    for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
      command -v $tool >/dev/null 2>&1 || { echo "install test: $tool is missing; skipped"; exit 77; }
    done
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
      { cat "$work/cpack.log" >&2; fail "cpack failed"; }
    debs=("$work"/pkg/*.deb)
    [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
    deb=${debs[0]}
    for field in Package Version Architecture Maintainer Depends Description; do
      [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "the .deb has no $field field"
    done
    dpkg-deb -c "$deb" >"$work/contents" || fail "dpkg-deb -c failed"
    dpkg-deb -I "$deb" >"$work/info" || fail "dpkg-deb -I failed"
    for script in postinst prerm postrm; do
      grep -qE "[ *] $script +#!/bin/sh" "$work/info" || fail "the .deb has no $script"
    done
    grep -q ' root/root ' "$work/contents" || fail "the .deb's files are not owned by root"
    # Installed by dpkg itself into an empty root of its own (its database there, its log ours).
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    # The maintainer scripts run here, not in the empty root; they see DPKG_ROOT and leave the host alone.
    dpkg_root=(dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-script-chrootless)
    "${dpkg_root[@]}" --force-depends -i "$deb" >"$work/dpkg.out" 2>&1 ||
      { cat "$work/dpkg.out" >&2; fail "dpkg -i of the .deb failed"; }
    # Every shared library a packaged program needs comes with a package it depends on.
    depends=$(dpkg-deb -f "$deb" Depends)
    for bin in "$root"/usr/bin/* "$root"/usr/libexec/didaziv/*; do
      for so in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # (no early exits in pipes: with pipefail a writer cut off by SIGPIPE fails them)
        path=$(ldconfig -p | awk -v so="$so" '$1 == so && !found { print $NF; found = 1 }')
        [ -n "$path" ] || continue
        real=$(readlink -f "$path") pkg=
        for p in "$real" "${real#/usr}" "/usr$real" "$path"; do  # /lib may be /usr/lib
          pkg=$(dpkg -S "$p" 2>/dev/null | sed -n '1s/:.*//p') || true
          [ -z "$pkg" ] || break
        done
        [ -n "$pkg" ] || continue
        grep -qxF -- "$pkg" <<<"$(sed 's/, */\n/g' <<<"$depends" | awk '{ print $1 }')" || fail "${bin#$root/} needs $so of $pkg, which the .deb does not depend on: $depends"
      done
    done
    ;;
  *)
    echo "usage: install_test.sh BUILD_DIR SOURCE_DIR install|deb" >&2
    exit 2
    ;;
esac

# What goes where.
expect=(usr/bin/kvnserver usr/libexec/didaziv/didaziv usr/libexec/didaziv/dagent
        usr/share/didaziv/codec.cfg usr/share/didaziv/nls/C/agent.cat
        usr/share/man/man1/kvnserver.1.gz usr/share/man/man8/didaziv.8.gz
        usr/lib/systemd/system/kvnserver-backup.service usr/lib/systemd/system/kvnserver-backup.timer
        usr/share/man/man8/dagent.8.gz usr/share/doc/didaziv/README.md usr/share/doc/didaziv/copyright
        usr/share/doc/didaziv/changelog.Debian.gz)
if [ -x "$build/bin/kvnlistener" ]; then
  expect+=(usr/bin/kvnlistener usr/share/man/man8/kvnlistener.8.gz usr/lib/systemd/system/kvnlistener.service)
fi
for f in "${expect[@]}"; do
  [ -e "$root/$f" ] || fail "$f was not installed"
done
head -1 "$root/usr/share/doc/didaziv/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  fail "the copyright file is not in the machine-readable format"
gzip -dc "$root/usr/share/doc/didaziv/changelog.Debian.gz" | head -1 | grep -qE '^didaziv \([0-9.]+-[0-9]+\) ' ||
  fail "changelog.Debian.gz does not start with the package's entry"
for f in usr/bin/kvnserver usr/libexec/didaziv/didaziv usr/libexec/didaziv/dagent; do
  [ -x "$root/$f" ] || fail "$f is not executable"
done
# Nothing else: no tests, benchmarks or libraries of the build.
unexpected=$(cd "$root" && find . -type f ! -path './var/lib/dpkg/*' ! -path './usr/share/didaziv/*' ! -path './usr/share/man/*' \
  ! -path './usr/lib/systemd/system/*' ! -path './usr/share/doc/*' | sed 's|^\./||' |
  grep -v -x -e usr/bin/kvnserver -e usr/bin/kvnlistener -e usr/libexec/didaziv/didaziv \
    -e usr/libexec/didaziv/dagent || true)
[ -z "$unexpected" ] || fail "installed files nobody asked for: $unexpected"

# The units start the installed programs.
grep -q '^ExecStart=/usr/bin/kvnserver ' "$root/usr/lib/systemd/system/kvnserver-backup.service" ||
  fail "kvnserver-backup.service does not start /usr/bin/kvnserver"
if [ -e "$root/usr/lib/systemd/system/kvnlistener.service" ]; then
  grep -q '^ExecStart=/usr/bin/kvnlistener ' "$root/usr/lib/systemd/system/kvnlistener.service" ||
    fail "kvnlistener.service does not start /usr/bin/kvnlistener"
fi
grep -q '^Unit=\|^OnCalendar=' "$root/usr/lib/systemd/system/kvnserver-backup.timer" || fail "the timer has no schedule"
# systemd reads them without a complaint, their programs found in the installed tree.
if command -v systemd-analyze >/dev/null 2>&1 && systemd-analyze --help 2>&1 | grep -q -- '--recursive-errors'; then
  units=()
  for u in "$root"/usr/lib/systemd/system/*; do units+=("/usr/lib/systemd/system/${u##*/}"); done
  said=$(systemd-analyze verify --man=no --recursive-errors=no --root="$root" "${units[@]}" 2>&1) ||
    fail "systemd-analyze verify refuses the units: $said"
  [ -z "$said" ] || fail "systemd-analyze verify complains about the units: $said"
fi

# No installed file may name the build directory (a path compiled in would
# break as soon as the build tree is gone).
b=$build
named=$(grep -rlF -- "$b" "$root" || true)
for page in "$root"/usr/share/man/man*/*.gz; do
  grep -qF -- "$b" <<<"$(gzip -dc "$page")" && named+=" $page"
done
[ -z "${named// /}" ] || fail "installed files name the build directory $b: $named"

# A kvnserver copied away from its tree says what it misses, and starts nothing.
mkdir "$work/lonely"
cp "$root/usr/bin/kvnserver" "$work/lonely/"
if out=$(timeout 60 env -i PATH=/usr/bin:/bin HOME="$work/home" "$work/lonely/kvnserver" --data "$work/lonely/store" \
    backup "$work/home" 2>&1); then
  fail "a kvnserver without its agent backed up: $out"
fi
grep -q "cannot find the agent's message directory near $work/lonely" <<<"$out" ||
  fail "a kvnserver without its agent gave no clear reason: $out"
if [ -x "$root/usr/bin/kvnlistener" ]; then
  cp "$root/usr/bin/kvnlistener" "$work/lonely/"
  printf 'srv %064d\n' 0 >"$work/lonely/keys"
  chmod 0600 "$work/lonely/keys"
  if out=$(timeout 60 env -i PATH=/usr/bin:/bin "$work/lonely/kvnlistener" --listen 127.0.0.1:0 \
      --keys "$work/lonely/keys" --object-home "$work/lonely/oh" 2>&1); then
    fail "a kvnlistener without its agent ran: $out"
  fi
  grep -q "cannot find the agent didaziv near $work/lonely" <<<"$out" ||
    fail "a kvnlistener without its agent gave no clear reason: $out"
fi

# The jobs, from a copy of this script outside the trees it hides.
cp "$0" "$work/install_test.sh"
cp "$source/scripts/compare_trees.sh" "$work/compare_trees.sh"
chmod 0755 "$work"
cd /
inner_status=0
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  unshare -m bash -c '
    set -e
    mount --make-rprivate / 2>/dev/null || true
    hide() { mount -t tmpfs -o ro,size=1m dz-hidden "$1"; }
    hide "$1"
    case "$2/" in "$1"/*) ;; *) hide "$2" ;; esac
    shift 2
    exec bash "$@"' hide "$b" "$source" \
    "$work/install_test.sh" --inner "$build" "$source" "$mode" "$root" "$work" 1 || inner_status=$?
else
  bash "$work/install_test.sh" --inner "$build" "$source" "$mode" "$root" "$work" 0 || inner_status=$?
fi
[ $inner_status = 0 ] || exit $inner_status

# Removing the package takes every file of it away.
if [ "$mode" = deb ]; then
  "${dpkg_root[@]}" -r didaziv >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r failed"; }
  left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
  [ -z "$left" ] || fail "dpkg -r left files behind: $left"
  echo "install test (deb): dpkg installed and removed the package"
fi
