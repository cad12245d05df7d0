#!/usr/bin/env bash
# pack: making an installer with mkinstall from the extract-small tree
# (20,000 files of 4 KiB in 200 directories), against tar -cf of the same
# tree. Prints
#   pack: ours S s, tar -cf S s, ratio R, peak RSS M MiB
# with medians of BENCH_RUNS runs per side, after one warm-up run each.
# Run through scripts/bench, which builds mkinstall and sets BENCH_DIR and
# BENCH_RUNS; alone it needs build/native/tools/mkinstall.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-5}
data=${BENCH_DIR:?BENCH_DIR must name a directory for the data}
mkinstall=build/native/tools/mkinstall
tree=$data/pack-tree

# The same shape as the extract-small tree, made here so that this benchmark
# stands alone: 200 directories of 100 files, each 4 KiB of its own bytes.
if [ ! -d "$tree" ]; then
  rm -rf "$tree.partial"
  mkdir -p "$tree.partial"
  block=$(head -c 3072 /dev/urandom | base64 -w0)  # 4096 characters
  for d in $(seq -w 0 199); do
    mkdir "$tree.partial/dir$d"
    for f in $(seq -w 0 99); do
      name="$d-$f"
      printf '%s' "$name${block:${#name}}" >"$tree.partial/dir$d/file$f.dat"
    done
  done
  mv "$tree.partial" "$tree"
  sync  # so that writing the tree back does not slow the runs below
fi

stub=$data/pack-stub.exe
if [ -f build/win32/install.exe ]; then
  cp build/win32/install.exe "$stub"
else
  { printf 'MZ'; head -c 65534 /dev/zero; } >"$stub"
fi

ours_out=$data/pack-out.exe
tar_out=$data/pack-out.tar
rss_file=$data/pack-rss

# Wall time of one command in seconds; its peak RSS in KiB goes to $rss_file.
timed() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$rss_file" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

run_ours() {
  rm -f "$ours_out"
  timed "$mkinstall" -o "$ours_out" --name Bench --target '\Bench' --stub "$stub" "$tree"
}

run_tar() {
  rm -f "$tar_out"
  timed tar -cf "$tar_out" -C "$tree" .
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

run_ours >/dev/null
run_tar >/dev/null
ours_times=() tar_times=() rss=()
for _ in $(seq "$runs"); do
  ours_times+=("$(run_ours)")
  rss+=("$(cat "$rss_file")")
  tar_times+=("$(run_tar)")
done
"$mkinstall" --verify "$ours_out" >/dev/null

ours=$(printf '%s\n' "${ours_times[@]}" | median)
theirs=$(printf '%s\n' "${tar_times[@]}" | median)
rss_kib=$(printf '%s\n' "${rss[@]}" | median)
rm -f "$ours_out" "$tar_out" "$rss_file" "$stub"
awk -v o="$ours" -v t="$theirs" -v r="$rss_kib" \
  'BEGIN { printf "pack: ours %.3f s, tar -cf %.3f s, ratio %.2f, peak RSS %.1f MiB\n", o, t, o / t, r / 1024 }'
