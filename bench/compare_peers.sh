#!/usr/bin/env bash
# Whole-process comparison of a backup and restore through kvnserver and the
# agent with what a user would run instead (GNU tar, zstd, pigz, gzip), each
# case side by side in one run. Prints, per case, the median wall time of both
# and their ratio (below 1: we are faster), and the peak memory of every
# process of a backup at a small and a large number of files.
#
# Trees are made once and read from the page cache; every backup goes into a
# fresh store or archive and every restore into a fresh directory. A peer
# program that is missing is skipped.
#
#   bench/compare_peers.sh [--bin DIR] [--work DIR] [--runs N] [--files N]
#                          [--large-mib N] [--real-tree DIR] [--only CASE,...]
#                          [--memory-files A,B]
#
#   --bin DIR        where kvnserver and didaziv are (default build/bin)
#   --work DIR       scratch directory (default a new one below $TMPDIR or /tmp)
#   --runs N         runs per case, median taken (default 5, at least 5 for figures)
#   --files N        small files of the small-file cases (default 20000; 200000 for the large case)
#   --large-mib N    size of each of the 4 large files (default 64; 256 for the full case)
#   --real-tree DIR  tree of the compressed case (default /usr/include)
#   --only LIST      cases to run: small,large,compress,xattrs,memory (default all)
#   --memory-files A,B  the two file counts of the memory case (default 2000,200000)
#   --compress-workers N  kvnserver backup --compress-workers N in the compressed case (default: its own)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/bin
work=
runs=5
files=20000
large_mib=64
real_tree=/usr/include
only=small,large,compress,xattrs,memory
workers=
mem_files=2000,200000

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-2}"; }
while (($#)); do
  case $1 in
    --bin) bin=${2:?--bin needs a directory}; shift 2 ;;
    --work) work=${2:?--work needs a directory}; shift 2 ;;
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    --files) files=${2:?--files needs a number}; shift 2 ;;
    --large-mib) large_mib=${2:?--large-mib needs a number}; shift 2 ;;
    --real-tree) real_tree=${2:?--real-tree needs a directory}; shift 2 ;;
    --only) only=${2:?--only needs a list}; shift 2 ;;
    --compress-workers) workers=${2:?--compress-workers needs a number}; shift 2 ;;
    --memory-files) mem_files=${2:?--memory-files needs two numbers}; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "compare_peers.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[[ $mem_files =~ ^[0-9]+,[0-9]+$ ]] || { echo "compare_peers.sh: --memory-files wants A,B" >&2; exit 2; }
mem_small=${mem_files%,*} mem_large=${mem_files#*,}
for n in "$runs" "$files" "$large_mib" "$mem_small" "$mem_large" ${workers:+"$workers"}; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "compare_peers.sh: '$n' is not a positive number" >&2; exit 2; }
done
kvn=$bin/kvnserver
[[ -x $kvn && -x $bin/didaziv ]] || { echo "compare_peers.sh: no kvnserver and didaziv in $bin (build first)" >&2; exit 2; }
[[ -d $real_tree ]] || { echo "compare_peers.sh: $real_tree is not a directory" >&2; exit 2; }
if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/compare_peers.XXXXXX")
  trap 'rm -rf "$work"' EXIT
else
  mkdir -p "$work"
fi
want() { [[ ,$only, == *,$1,* ]]; }
have() { command -v "$1" >/dev/null 2>&1; }

# ---- timing ------------------------------------------------------------------------

now() { echo "${EPOCHREALTIME/,/.}"; }
# elapsed SETUP CMD...: runs SETUP (untimed, a string for eval), then times CMD.
elapsed() {
  local setup=$1; shift
  eval "$setup"
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>"$work/err" || { echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# compare NAME PEER_NAME OURS_SETUP OURS_CMD PEER_SETUP PEER_CMD: interleaved runs, medians, ratio.
declare -a table=()
compare() {
  local name=$1 peer=$2 oset=$3 ocmd=$4 pset=$5 pcmd=$6 i
  local -a ours=() theirs=()
  for ((i = 0; i < runs; i++)); do
    ours+=("$(elapsed "$oset" bash -c "$ocmd")")
    theirs+=("$(elapsed "$pset" bash -c "$pcmd")")
  done
  local mo mp
  mo=$(median "${ours[@]}")
  mp=$(median "${theirs[@]}")
  local line
  line=$(awk -v n="$name" -v p="$peer" -v o="$mo" -v t="$mp" \
    'BEGIN { printf "%-34s %-26s %8.3f s %8.3f s   %5.2f x\n", n, p, o, t, (t > 0 ? o / t : 0) }')
  table+=("$line")
  echo "$line"
}
header() { printf '%-34s %-26s %10s %10s   %s\n' "case" "peer" "ours" "peer" "ratio"; }

# ---- trees -------------------------------------------------------------------------

# small_tree DIR N: N small files (100 B to 8 KiB, text) in directories of 100.
small_tree() {
  local dir=$1 n=$2
  [[ -f $dir/.done ]] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  awk -v dir="$dir" -v n="$n" 'BEGIN {
    srand(19)
    for (i = 0; i < n; i++) {
      if (i % 100 == 0) { d = sprintf("%s/d%05d", dir, i / 100); system("mkdir -p " d) }
      f = sprintf("%s/f%06d.txt", d, i)
      size = 100 + int(rand() * 8092)
      line = sprintf("file %d of the small-file tree, line ", i)
      s = ""
      while (length(s) < size) s = s line length(s) "\n"
      printf "%s", substr(s, 1, size) > f
      close(f)
    }
  }'
  touch "$dir/.done"
}

large_tree() {
  local dir=$1 mib=$2 i
  [[ -f $dir/.done ]] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  for i in 1 2 3 4; do head -c "$((mib << 20))" /dev/urandom >"$dir/large$i.bin"; done
  touch "$dir/.done"
}

warm() { tar -cf - "$1" 2>/dev/null | cat >/dev/null; }

K="'$kvn' --quiet"
W="'$work'"

backup_restore_cases() {
  local label=$1 tree=$2 sync_peer=$3
  warm "$tree"
  compare "backup, $label" "tar -cf" \
    "rm -rf $W/store" "$K --data $W/store backup '$tree'" \
    "rm -f $W/a.tar" "tar -cf $W/a.tar '$tree'"
  if [[ $sync_peer == sync ]]; then
    compare "backup, $label" "tar -cf + sync" \
      "rm -rf $W/store" "$K --data $W/store backup '$tree'" \
      "rm -f $W/a.tar" "tar -cf $W/a.tar '$tree' && sync $W/a.tar"
  fi
  # The restore reads the last store and archive, made once more here.
  rm -rf "$work/store" "$work/a.tar"
  eval "$K --data $W/store backup '$tree'" >/dev/null
  tar -cf "$work/a.tar" "$tree" 2>/dev/null
  compare "restore, $label" "tar -xf" \
    "rm -rf $W/out; mkdir $W/out" "$K --data $W/store restore 1 --to $W/out" \
    "rm -rf $W/out; mkdir $W/out" "tar -xf $W/a.tar -C $W/out"
  rm -rf "$work/out" "$work/store" "$work/a.tar"
}

echo "compare_peers: $runs runs per case, medians; work in $work; $(nproc) cores"
header

if want small; then
  small_tree "$work/small$files" "$files"
  backup_restore_cases "$files small files" "$work/small$files" nosync
fi

# The small-file backup with two user attributes and an access ACL on every
# file, against the same backup of the tree without them.
if want xattrs; then
  if have setfattr && have setfacl; then
    small_tree "$work/small$files" "$files"
    xa=$work/xattr$files
    if [[ ! -f $xa/.done ]]; then
      rm -rf "$xa"
      cp -a "$work/small$files" "$xa"
      find "$xa" -type f -name '*.txt' -exec setfattr -n user.origin -v "bench tree" {} +
      find "$xa" -type f -name '*.txt' -exec setfattr -n user.checksum -v 0123456789abcdef0123456789abcdef {} +
      setfacl -R -m u:1234:r "$xa"
    fi
    warm "$xa"
    compare "backup, $files files + attributes" "the same without" \
      "rm -rf $W/store" "$K --data $W/store backup '$xa'" \
      "rm -rf $W/store" "$K --data $W/store backup '$work/small$files'"
    rm -rf "$work/store"
  else
    echo "(setfattr or setfacl missing: attributes skipped)"
  fi
fi

if want large; then
  large_tree "$work/large$large_mib" "$large_mib"
  backup_restore_cases "4 x $large_mib MiB" "$work/large$large_mib" sync
fi

if want compress; then
  warm "$real_tree"
  C="--compress${workers:+ --compress-workers $workers}"
  if have zstd; then
    compare "compressed backup, $(basename "$real_tree")" "tar -I 'zstd -1'" \
      "rm -rf $W/store" "$K --data $W/store backup $C '$real_tree'" \
      "rm -f $W/a.tzst" "tar -I 'zstd -1' -cf $W/a.tzst '$real_tree'"
  else
    echo "(zstd missing: skipped)"
  fi
  if have pigz; then
    compare "compressed backup, $(basename "$real_tree")" "tar | pigz -1" \
      "rm -rf $W/store" "$K --data $W/store backup $C '$real_tree'" \
      "rm -f $W/a.tgz" "tar -cf - '$real_tree' | pigz -1 >$W/a.tgz"
  else
    echo "(pigz missing: skipped)"
  fi
  compare "compressed backup, $(basename "$real_tree")" "tar | gzip -1" \
    "rm -rf $W/store" "$K --data $W/store backup $C '$real_tree'" \
    "rm -f $W/a.tgz" "tar -cf - '$real_tree' 2>/dev/null | gzip -1 >$W/a.tgz"
  rm -rf "$work/store"
  eval "$K --data $W/store backup $C '$real_tree'" >/dev/null
  ours=$(du -sb "$work/store/media" | cut -f1)
  theirs=$(tar -cf - "$real_tree" 2>/dev/null | gzip -1 | wc -c)
  line=$(awk -v o="$ours" -v t="$theirs" -v n="$(basename "$real_tree")" \
    'BEGIN { printf "%-34s %-26s %8.1f MB %7.1f MB   %5.2f x\n", "compressed size, " n, "gzip -1", o / 1e6, t / 1e6, o / t }')
  table+=("$line")
  echo "$line"
  # The restore of that session against unpacking the peers' archives.
  if have zstd; then
    tar -I 'zstd -1' -cf "$work/a.tzst" "$real_tree" 2>/dev/null
    compare "compressed restore, $(basename "$real_tree")" "tar -I zstd -xf" \
      "rm -rf $W/out; mkdir $W/out" "$K --data $W/store restore 1 --to $W/out" \
      "rm -rf $W/out; mkdir $W/out" "tar -I zstd -xf $W/a.tzst -C $W/out"
  fi
  tar -cf - "$real_tree" 2>/dev/null | gzip -1 >"$work/a.tgz"
  if have pigz; then
    compare "compressed restore, $(basename "$real_tree")" "pigz -dc | tar -xf" \
      "rm -rf $W/out; mkdir $W/out" "$K --data $W/store restore 1 --to $W/out" \
      "rm -rf $W/out; mkdir $W/out" "pigz -dc $W/a.tgz | tar -xf - -C $W/out"
  fi
  compare "compressed restore, $(basename "$real_tree")" "tar -xzf" \
    "rm -rf $W/out; mkdir $W/out" "$K --data $W/store restore 1 --to $W/out" \
    "rm -rf $W/out; mkdir $W/out" "tar -xzf $W/a.tgz -C $W/out"
  rm -rf "$work/out" "$work/store" "$work/a.tzst" "$work/a.tgz"
fi

# ---- memory ------------------------------------------------------------------------

# peaks TREE: backs TREE up into a fresh store and prints the peak resident
# size (VmHWM) of kvnserver and of each agent process, sampled from /proc
# while they run (the peak is kept by the kernel, so a late sample sees it;
# samples are close together, since a 2,000-file backup lasts a few of them).
peaks() {
  local tree=$1
  rm -rf "$work/store"
  "$kvn" --quiet --data "$work/store" backup "$tree" >/dev/null &
  local top=$! srv=0 agent=0 child=0
  while kill -0 "$top" 2>/dev/null; do
    local p hwm ppid
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$top/status" 2>/dev/null || true)
    [[ -n $hwm ]] && ((hwm > srv)) && srv=$hwm
    for p in $(cat "/proc/$top/task/$top/children" 2>/dev/null); do
      hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
      [[ -n $hwm ]] && ((hwm > agent)) && agent=$hwm
      for c in $(cat "/proc/$p/task/$p/children" 2>/dev/null); do
        hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$c/status" 2>/dev/null || true)
        [[ -n $hwm ]] && ((hwm > child)) && child=$hwm
      done
    done
    sleep 0.005  # a short backup ends within a few samples
  done
  wait "$top" || true
  echo "$srv $agent $child"
}

if want memory; then
  small_tree "$work/small$mem_small" "$mem_small"
  small_tree "$work/small$mem_large" "$mem_large"
  # Medians of the runs, process by process.
  declare -a s1=() a1=() c1=() s2=() a2=() c2=()
  for ((i = 0; i < runs; i++)); do
    read -r s a c < <(peaks "$work/small$mem_small")
    s1+=("$s") a1+=("$a") c1+=("$c")
    read -r s a c < <(peaks "$work/small$mem_large")
    s2+=("$s") a2+=("$a") c2+=("$c")
  done
  for row in "kvnserver:$(median "${s1[@]}"):$(median "${s2[@]}")" \
             "agent (disk side):$(median "${a1[@]}"):$(median "${a2[@]}")" \
             "agent's sender:$(median "${c1[@]}"):$(median "${c2[@]}")"; do
    IFS=: read -r name a b <<<"$row"
    line=$(awk -v n="$name" -v a="$a" -v b="$b" -v m="$mem_small" -v f="$mem_large" \
      'BEGIN { printf "%-34s %-26s %8.1f MB %7.1f MB   %5.2f x\n", "peak memory, " n, m " / " f " files", a / 1024, b / 1024, (a > 0 ? b / a : 0) }')
    table+=("$line")
    echo "$line"
  done
  rm -rf "$work/store"
fi
