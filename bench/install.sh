#!/usr/bin/env bash
# install: install-cli's whole installation against the tools a user would
# otherwise reach for, on the same data. Prints
#   extract-large: ours S s, tar -xf S s, ratio R, peak RSS M MiB
#   extract-small: ours S s, tar -xf S s, ratio R, peak RSS M MiB
#   remove-tree: ours S s, rm -rf S s, ratio R, peak RSS M MiB
#   verify-large: ours S s, xxhsum -H3 S s, ratio R, peak RSS M MiB
#   verify-large against extract-large: P %
# extract-large writes one record of 1 GiB, extract-small 20,000 files of
# 4 KiB in 200 directories, remove-tree empties that tree again (an
# installer without records). verify-large is the check before the first
# prompt of the same 1 GiB file sealed by mkinstall (install-cli, answered
# Cancel at once) against xxhsum computing the same XXH3-64 of the file; the
# last line is that check's share of extract-large's own time. Medians of BENCH_RUNS runs per side, taken in
# turns after a warm-up run each; the disk is synced before every timed run.
# The peak RSS is install-cli's largest. Run through scripts/bench, which
# builds install-cli and sets BENCH_DIR and BENCH_RUNS; the data stays in
# BENCH_DIR/install for another run.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-5}
data=${BENCH_DIR:?BENCH_DIR must name a directory for the data}/install
install_cli=$PWD/build/native/installer/install-cli
mkinstall=$PWD/build/native/tools/mkinstall

# The data: the two source trees, an installer and a tar of each, and an
# installer that only empties \Bench. Installers are written directly in
# the archive format: stub, big-endian integers, counted strings, trailer.
make_data() {
  rm -rf "$data"
  mkdir -p "$data/small/Bench" "$data/large/Bench"
  perl - "$data" <<'PERL'
use strict;
use warnings;

my $data = shift;
my $stub = "MZ benchmark stub\n";
sub be32 { pack("N", $_[0]) }
sub counted { be32(length $_[0]) . $_[0] }

# Writes an installer of records [name, size, writer], where writer prints
# the record's bytes to the given handle.
sub write_installer {
    my ($path, $records) = @_;
    my $header = counted("Bench") . counted("\\Bench") . be32(0);
    my $length = 4 + length $header;
    $length += 8 + length($_->[0]) + $_->[1] for @$records;
    my $file_size = length($stub) + $length + 8;
    die "installer too large\n" if $file_size >= 2**31;
    open my $out, '>:raw', $path or die "$path: $!\n";
    print $out $stub, be32($file_size), $header;
    for my $record (@$records) {
        print $out counted($record->[0]), be32($record->[1]);
        $record->[2]->($out);
    }
    print $out be32($length), be32($file_size);
    close $out or die "$path: $!\n";
}

open my $random, '<:raw', '/dev/urandom' or die "/dev/urandom: $!\n";
read($random, my $block, 1 << 20) == 1 << 20 or die "short read\n";

# 200 directories of 100 files of 4 KiB, each file's bytes its own.
my @small;
for my $d (0 .. 199) {
    my $dir = sprintf "dir%03d", $d;
    mkdir "$data/small/Bench/$dir" or die "$dir: $!\n";
    for my $f (0 .. 99) {
        my $name = sprintf "file%02d.dat", $f;
        my $bytes = sprintf("%s/%s ", $dir, $name) . substr($block, ($d * 100 + $f) * 37 % 500000, 4096);
        $bytes = substr($bytes, 0, 4096);
        open my $out, '>:raw', "$data/small/Bench/$dir/$name" or die "$name: $!\n";
        print $out $bytes;
        close $out;
        push @small, ["\\Bench\\$dir\\$name", 4096, sub { print { $_[0] } $bytes }];
    }
}
write_installer("$data/small.exe", \@small);
write_installer("$data/remove.exe", []);

# 1 GiB in blocks of 1 MiB, each marked with its number, written to the
# source file and the installer at once.
open my $large, '>:raw', "$data/large/Bench/large.bin" or die "large.bin: $!\n";
write_installer("$data/large.exe", [["\\Bench\\large.bin", 1 << 30, sub {
    for my $n (0 .. 1023) {
        substr($block, 0, 8) = pack("Q>", $n);
        print { $_[0] } $block;
        print $large $block;
    }
}]]);
close $large or die "large.bin: $!\n";
PERL
  tar -cf "$data/small.tar" -C "$data/small" Bench
  tar -cf "$data/large.tar" -C "$data/large" Bench
  printf 'MZ benchmark stub\n' >"$data/stub"
  "$mkinstall" -o "$data/large-sealed.exe" --name Bench --target '\Bench' --stub "$data/stub" \
    "$data/large/Bench" >/dev/null 2>&1
  touch "$data/complete"
}

[ -f "$data/complete" ] && [ -f "$data/large-sealed.exe" ] || make_data

drives=$data/drives
peer=$data/peer
rss_file=$data/rss

# Prints the wall time of a command in seconds; its peak RSS in KiB goes to
# $rss_file.
timed() {
  local start end
  sync
  start=$(date +%s%N)
  # The exit status is not the figure: verify-large ends at a Cancel (1), and
  # every case's result is checked afterwards.
  /usr/bin/time -f %M -o "$rss_file" "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

fresh() {
  rm -rf "$drives" "$peer"
  mkdir -p "$drives/C" "$peer"
}

install=("$install_cli" --drives "$drives" --current C --answers yes,yes)

extract_large_ours() { fresh; timed "${install[@]}" "$data/large.exe"; }
extract_large_peer() { fresh; timed tar -xf "$data/large.tar" -C "$peer"; }
extract_small_ours() { fresh; timed "${install[@]}" "$data/small.exe"; }
extract_small_peer() { fresh; timed tar -xf "$data/small.tar" -C "$peer"; }
verify_large_ours() { fresh; timed "$install_cli" --drives "$drives" --current C --answers cancel "$data/large-sealed.exe"; }
verify_large_peer() { timed xxhsum -H3 "$data/large-sealed.exe"; }
remove_tree_ours() { fresh; tar -xf "$data/small.tar" -C "$drives/C"; timed "${install[@]}" "$data/remove.exe"; }
remove_tree_peer() { fresh; tar -xf "$data/small.tar" -C "$peer"; timed rm -rf "$peer/Bench"; }

# What each case must leave behind, checked after its last run of ours.
check_extract_large() { cmp -s "$drives/C/Bench/large.bin" "$data/large/Bench/large.bin"; }
check_extract_small() { diff -r -q "$drives/C/Bench" "$data/small/Bench" >/dev/null; }
# Cancelled at the first prompt: the seal was found sound.
check_verify_large() {
  "$install_cli" --drives "$drives" --current C --answers cancel "$data/large-sealed.exe" >"$data/verify-out" || true
  grep -q '^prompt 0x1023' "$data/verify-out"
}
check_remove_tree() { [ -d "$drives/C/Bench" ] && [ -z "$(ls -A "$drives/C/Bench")" ]; }

middle() {
  sort -g | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'
}

bench_case() {
  local name=$1 peer_name=$2 function=${1//-/_}
  local ours_times="" peer_times="" peak=0
  "${function}_ours" >/dev/null
  "${function}_peer" >/dev/null
  for _ in $(seq "$runs"); do
    ours_times+="$("${function}_ours")"$'\n'
    peak=$(awk -v a="$peak" -v b="$(tail -n 1 "$rss_file")" 'BEGIN { print (b > a ? b : a) }')
    peer_times+="$("${function}_peer")"$'\n'
  done
  if ! "${function}_ours" >/dev/null || ! "check_${function}"; then
    echo "$name: install-cli did not leave the expected result" >&2
    exit 1
  fi
  awk -v name="$name" -v peer="$peer_name" -v o="$(printf '%s' "$ours_times" | middle)" \
    -v p="$(printf '%s' "$peer_times" | middle)" -v rss="$peak" \
    'BEGIN { printf "%s: ours %.3f s, %s %.3f s, ratio %.2f, peak RSS %.1f MiB\n", name, o, peer, p, o / p, rss / 1024 }'
  ours_median=$(printf '%s' "$ours_times" | middle)
}

bench_case extract-large "tar -xf"
extract_large_median=$ours_median
bench_case verify-large "xxhsum -H3"
awk -v v="$ours_median" -v e="$extract_large_median" \
  'BEGIN { printf "verify-large against extract-large: %.1f %%\n", 100 * v / e }'
bench_case extract-small "tar -xf"
bench_case remove-tree "rm -rf"
rm -rf "$drives" "$peer" "$rss_file"
