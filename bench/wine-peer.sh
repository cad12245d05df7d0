#!/usr/bin/env bash
# wine-peer: the 32-bit deliverable against an NSIS installer of the same
# payload with SetCompress off (both only copy stored bytes), under the same
# Wine (64-bit prefix, the 32-bit programs through WoW64) on a virtual
# display. Prints per payload and phase
#   wine-PAYLOAD-PHASE: ours S s, NSIS S s, ratio R, peak RSS M MiB (NSIS N MiB)
#   wine-PAYLOAD-PHASE whole: ours S s, NSIS S s, ratio R
# The first line times the pass itself: ours from the confirmation's Yes to
# the success text on the status line (listing, window and both passes),
# NSIS its one section (GetTickCount at its start and end). The second
# times the whole process: NSIS from start to exit, ours from start to the
# success text without the time its two boxes waited for the driver. Peak
# RSS is the installer process's largest (VmHWM), over all runs.
# The NSIS installer runs silently (/S), with no window at all, the
# quickest way it has; WINE_BENCH_NSIS=window shows its progress page
# instead (its list of details, one line per file, makes it slower).
# Payloads: large (one file of 256 MiB), small (4,000 files of 4 KiB in 40
# directories), mixed (300 files of 1 KiB to 4 MiB and one of 24 MiB, in
# nested directories). Phases: write (into an empty D:) and remove (an
# earlier installation of the payload, emptied by an installer without
# records, or RMDir /r and CreateDirectory). Every run is in a fresh prefix
# (bench runner e2e-bench), with D: a directory of the bench's; before each
# run the installer file is read into the page cache and the disk synced;
# one warm-up run per side, then WINE_BENCH_RUNS runs (default 3) in turns,
# medians printed. After every run D:\Bench is compared with the payload
# (or found empty). Run through scripts/bench (BENCH_DIR); the data stays in
# BENCH_DIR/wine for another run. WINE_BENCH_CASES limits the cases, e.g.
# "small-write large-remove".
# Where this machine cannot run 32-bit code (Wine's i386 half needs the
# kernel's), both sides fall back to their 64-bit builds, ours build/win64
# and NSIS's amd64-unicode target, and every line says so.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${WINE_BENCH_RUNS:-3}
data_root=${BENCH_DIR:?BENCH_DIR must name a directory for the data}
nsis_side=nsis-silent
[ "${WINE_BENCH_NSIS:-silent}" = window ] && nsis_side=nsis
cases=${WINE_BENCH_CASES:-large-write large-remove small-write small-remove mixed-write mixed-remove}
mkinstall=$PWD/build/native/tools/mkinstall
runner=$PWD/build/native/tests/e2e/e2e-bench

command -v makensis >/dev/null || DEPS_BENCH=1 bash scripts/deps >/dev/null
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 2 >/dev/null
done
cmake --build --preset native -j 2 --target e2e-bench mkinstall >/dev/null

# The build both sides use: the 32-bit deliverable when Wine runs it here.
build_line=$("$runner" build)
build=${build_line%% *}
label=""
nsis_target="Unicode false"
if [ "$build" = win64 ]; then
  echo "wine-peer: the 32-bit deliverable was NOT run: ${build_line#win64 }; comparing the 64-bit builds instead" \
    "(ours build/win64/install.exe, NSIS amd64-unicode)"
  label=" (64-bit builds)"
  nsis_target="Target amd64-unicode"
fi
stub=build/$build/install.exe
data=$data_root/wine-$build

# A section that writes its own duration in milliseconds beside the installer.
nsis_script() {
  local out=$1 body=$2
  cat <<EOF
$nsis_target
Name "Bench"
OutFile "$out"
SetCompress off
RequestExecutionLevel user
InstallDir "D:\\Bench"
AutoCloseWindow true
Page instfiles
Section
  System::Call 'kernel32::GetTickCount() i .r0'
$body
  System::Call 'kernel32::GetTickCount() i .r1'
  IntOp \$2 \$1 - \$0
  FileOpen \$3 "\$EXEDIR\\section-ms.txt" w
  FileWrite \$3 "\$2"
  FileClose \$3
SectionEnd
EOF
}

make_data() {
  rm -rf "$data"
  mkdir -p "$data"
  perl - "$data" <<'PERL'
use strict;
use warnings;

my $data = shift;
open my $random, '<:raw', '/dev/urandom' or die "/dev/urandom: $!\n";
read($random, my $block, 1 << 20) == 1 << 20 or die "short read\n";
srand(10);

# Bytes of a file: blocks of the random megabyte, each marked with the
# file's number and its own, so that no two blocks are alike.
sub write_file {
    my ($path, $size, $number) = @_;
    open my $out, '>:raw', $path or die "$path: $!\n";
    for (my ($left, $n) = ($size, 0); $left > 0; ++$n) {
        my $piece = $left < length $block ? $left : length $block;
        my $bytes = substr($block, ($number * 4099 + $n * 37) % 4096, $piece);
        substr($bytes, 0, 16) = pack("NNNN", $number, $n, 0, 0) if $piece >= 16;
        print $out $bytes;
        $left -= $piece;
    }
    close $out or die "$path: $!\n";
}

sub make_dir { my $d = shift; -d $d or mkdir $d or die "$d: $!\n"; }

make_dir("$data/large"); make_dir("$data/large/Bench");
write_file("$data/large/Bench/large.bin", 256 << 20, 0);

make_dir("$data/small"); make_dir("$data/small/Bench");
for my $d (0 .. 39) {
    my $dir = sprintf "$data/small/Bench/dir%02d", $d;
    make_dir($dir);
    write_file(sprintf("%s/file%02d.dat", $dir, $_), 4096, $d * 100 + $_ + 1) for 0 .. 99;
}

make_dir("$data/mixed"); make_dir("$data/mixed/Bench");
for my $f (0 .. 299) {
    my $dir = sprintf "$data/mixed/Bench/part%d", $f % 6;
    make_dir($dir);
    $dir .= sprintf "/sub%d", $f % 4 if $f % 3;
    make_dir($dir);
    write_file(sprintf("%s/item%03d.bin", $dir, $f), int(1024 * 2 ** rand(12)), 100000 + $f);
}
write_file("$data/mixed/Bench/part0/archive.bin", 24 << 20, 99999);
PERL
  for payload in large small mixed; do
    "$mkinstall" -o "$data/$payload-ours.exe" --name Bench --target '\Bench' \
      --stub "$stub" "$data/$payload/Bench=\\Bench" >/dev/null
    nsis_script "$data/$payload-nsis.exe" "  SetOutPath \"\$INSTDIR\"
  File /r \"$data/$payload/Bench/*\"" >"$data/$payload-write.nsi"
    makensis -V1 "$data/$payload-write.nsi" >/dev/null
  done
  "$mkinstall" -o "$data/remove-ours.exe" --name Bench --target '\Bench' --stub "$stub" \
    2>/dev/null >/dev/null
  nsis_script "$data/remove-nsis.exe" "  RMDir /r \"\$INSTDIR\"
  CreateDirectory \"\$INSTDIR\"" >"$data/remove.nsi"
  makensis -V1 "$data/remove.nsi" >/dev/null
  touch "$data/complete"
}

[ -f "$data/complete" ] && [ "$data/complete" -nt "$stub" ] || make_data

drive=$data/drive
result=$data/result

# One run: D: made ready for the phase, the installer read into the page
# cache, the disk synced; the runner's line goes to $result; then D:\Bench
# is checked.
run_side() {
  local side=$1 payload=$2 phase=$3 installer
  local file_side=${side%-silent}
  rm -rf "$drive"
  mkdir -p "$drive"
  if [ "$phase" = remove ]; then
    cp -a "$data/$payload/Bench" "$drive/"
    installer=$data/remove-$file_side.exe
  else
    installer=$data/$payload-$file_side.exe
  fi
  cat "$installer" >/dev/null
  sync
  "$runner" "$side" "$installer" "$drive" >"$result"
  if [ "$phase" = remove ]; then
    [ -d "$drive/Bench" ] && [ -z "$(ls -A "$drive/Bench")" ]
  else
    diff -r -q "$drive/Bench" "$data/$payload/Bench" >/dev/null
  fi || { echo "wine-$payload-$phase: $side left D:\\Bench other than expected" >&2; exit 1; }
}

field() { awk -v name="$1" '{ for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1) }' "$result"; }

middle() {
  sort -g | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'
}

bench_case() {
  local payload=${1%-*} phase=${1#*-}
  local ours_pass="" ours_whole="" nsis_pass="" nsis_whole="" ours_peak=0 nsis_peak=0
  run_side ours "$payload" "$phase"
  run_side $nsis_side "$payload" "$phase"
  for _ in $(seq "$runs"); do
    run_side ours "$payload" "$phase"
    ours_pass+="$(field pass)"$'\n'
    ours_whole+="$(field whole)"$'\n'
    ours_peak=$(awk -v a="$ours_peak" -v b="$(field peak)" 'BEGIN { print (b > a ? b : a) }')
    run_side $nsis_side "$payload" "$phase"
    nsis_pass+="$(field pass)"$'\n'
    nsis_whole+="$(field whole)"$'\n'
    nsis_peak=$(awk -v a="$nsis_peak" -v b="$(field peak)" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v name="wine-$1$label" -v o="$(printf '%s' "$ours_pass" | middle)" -v p="$(printf '%s' "$nsis_pass" | middle)" \
    -v ow="$(printf '%s' "$ours_whole" | middle)" -v pw="$(printf '%s' "$nsis_whole" | middle)" \
    -v rss="$ours_peak" -v nrss="$nsis_peak" 'BEGIN {
      printf "%s: ours %.3f s, NSIS %.3f s, ratio %.2f, peak RSS %.1f MiB (NSIS %.1f MiB)\n", name, o, p, o / p, rss / 1024, nrss / 1024
      printf "%s whole: ours %.3f s, NSIS %.3f s, ratio %.2f\n", name, ow, pw, ow / pw
    }'
}

for case in $cases; do
  bench_case "$case"
done
rm -rf "$drive" "$result"
