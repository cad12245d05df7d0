#!/usr/bin/env bash
# wine-peer: the 32-bit deliverable against an NSIS installer of the same
# payload with SetCompress off (both only copy stored bytes; but in the
# compressed case, below), under the same Wine (64-bit prefix, the 32-bit
# programs through WoW64) on a virtual display. Prints per payload and phase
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
# The compressed case: some 120 MB of this machine's programs, shared
# libraries and documentation (regular files whose names Windows takes),
# ours packed by mkinstall --compress, NSIS with SetCompressor /SOLID lzma,
# written into an empty D: as above (phase write), then over an earlier
# installation of the same payload (phase over: ours deletes it first and
# decodes the whole payload before the first deletion, NSIS writes over
# it). Besides the two lines of each phase it prints
#   wine-compressed-size: ours B bytes, NSIS B bytes, ratio R
#   wine-compressed-PHASE vs stored: ours compressed S s, stored S s, ratio R (...)
# the second the whole process of ours, against our stored installer of the
# same payload (then the passes and the stored one's peak RSS): how near
# decoding on a second thread comes to copying. The payload is packed once,
# when it is made, with WINE_BENCH_WORKERS workers (default: one per
# processor), and kept with the data; every run prints the line that says
# how long packing took, on how many workers.
# Where this machine cannot run 32-bit code (Wine's i386 half needs the
# kernel's), both sides fall back to their 64-bit builds, ours build/win64
# and NSIS's amd64-unicode target, and every line says so.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${WINE_BENCH_RUNS:-3}
# mkinstall --compress's workers: the bytes are the same for any number.
workers=${WINE_BENCH_WORKERS:-$(nproc)}
data_root=${BENCH_DIR:?BENCH_DIR must name a directory for the data}
nsis_side=nsis-silent
[ "${WINE_BENCH_NSIS:-silent}" = window ] && nsis_side=nsis
cases=${WINE_BENCH_CASES:-large-write large-remove small-write small-remove mixed-write mixed-remove compressed}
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
  local out=$1 body=$2 compression=${3:-SetCompress off}
  cat <<EOF
$nsis_target
Name "Bench"
OutFile "$out"
$compression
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

# The compressed case's payload: regular files of this machine, in sorted
# order, 60 MiB of shared libraries, 35 of programs and 25 of text. A name
# Windows refuses or takes for another of its directory is left out.
make_compressed_data() {
  local tree=$data/compressed/Bench started packed nsis_started
  rm -rf "$data/compressed" "$data"/compressed-*
  mkdir -p "$tree"
  perl - "$tree" <<'PERL'
use strict;
use warnings;
use File::Copy qw(copy);
use File::Find qw(find);
use File::Path qw(make_path);

my $tree = shift;
my %taken;  # lower-cased path => "d PATH" or "f PATH", as first taken

sub windows_takes {
    my ($name) = @_;
    return 0 if $name =~ /[<>:"\\|?*\x00-\x1f\x7f-\xff]/ || $name =~ /[. ]$/;
    return $name !~ /^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\.|$)/i;
}

# Its directories taken as directories of this very spelling, itself not at all.
sub fits {
    my ($relative) = @_;
    my @parts = split m{/}, $relative;
    return 0 if length($relative) > 180 || grep { !windows_takes($_) } @parts;
    for my $depth (1 .. $#parts) {
        my $directory = join '/', @parts[0 .. $depth - 1];
        my $seen = $taken{lc $directory};
        return 0 if defined $seen && $seen ne "d $directory";
    }
    return !exists $taken{lc $relative};
}

for my $source (['/usr/lib/x86_64-linux-gnu', 'lib', 60 << 20], ['/usr/bin', 'bin', 35 << 20],
                ['/usr/share/doc', 'doc', 25 << 20]) {
    my ($root, $into, $share) = @$source;
    my @files;
    find({ no_chdir => 1, wanted => sub { push @files, $_ if -f $_ && !-l $_ && -r _ } }, $root);
    for my $file (sort @files) {
        my $relative = "$into/" . substr($file, length($root) + 1);
        my $size = -s $file;
        # Text as it is read, not its gzip copies.
        next if $size > $share || ($into eq 'doc' && $file =~ /\.gz$/) || !fits($relative);
        my @parts = split m{/}, $relative;
        $taken{lc join '/', @parts[0 .. $_ - 1]} = 'd ' . join '/', @parts[0 .. $_ - 1] for 1 .. $#parts;
        $taken{lc $relative} = "f $relative";
        make_path("$tree/" . join '/', @parts[0 .. $#parts - 1]);
        copy($file, "$tree/$relative") or die "$file: $!\n";
        $share -= $size;
    }
}
PERL
  started=$(date +%s.%N)
  "$mkinstall" -o "$data/compressed-ours.exe" --name Bench --target '\Bench' --stub "$stub" --compress \
    --workers "$workers" "$tree=\\Bench" >/dev/null
  packed=$(date +%s.%N)
  "$mkinstall" -o "$data/compressed-ours-stored.exe" --name Bench --target '\Bench' --stub "$stub" \
    "$tree=\\Bench" >/dev/null
  nsis_script "$data/compressed-nsis.exe" "  SetOutPath \"\$INSTDIR\"
  File /r \"$tree/*\"" "SetCompressor /SOLID lzma" >"$data/compressed-write.nsi"
  nsis_started=$(date +%s.%N)
  makensis -V1 "$data/compressed-write.nsi" >/dev/null
  awk -v files="$(find "$tree" -type f | wc -l)" -v bytes="$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
    -v ours="$started $packed" -v nsis="$nsis_started $(date +%s.%N)" -v workers="$workers" 'BEGIN {
      split(ours, o, " "); split(nsis, n, " ")
      printf "wine-compressed: a payload of %d files, %d bytes, packed once: mkinstall --compress %.0f s (%d workers), makensis %.0f s\n",
        files, bytes, o[2] - o[1], workers, n[2] - n[1]
    }' >"$data/compressed-packing"
  touch "$data/compressed-complete"
}

drive=$data/drive
result=$data/result

# One run: D: made ready for the phase, the installer read into the page
# cache, the disk synced; the runner's line goes to $result; then D:\Bench
# is checked.
# FILE_SIDE names another installer of the payload than the side's own.
run_side() {
  local side=$1 payload=$2 phase=$3 installer
  local file_side=${4:-${side%-silent}}
  rm -rf "$drive"
  mkdir -p "$drive"
  [ "$phase" = write ] || cp -a "$data/$payload/Bench" "$drive/"
  if [ "$phase" = remove ]; then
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

# Runs each side (SIDE, or SIDE:FILE_SIDE, see run_side) once to warm up,
# then $runs times in turns; the medians of its pass and whole process go to
# pass_s[SIDE] and whole_s[SIDE], its largest peak RSS (KiB) to peak_kib[SIDE].
declare -A pass_s whole_s peak_kib
run_pairing() {
  if [[ $1 == *:* ]]; then
    run_side "${1%%:*}" "$2" "$3" "${1#*:}"
  else
    run_side "$1" "$2" "$3"
  fi
}

measure() {
  local payload=$1 phase=$2 entry
  shift 2
  declare -A passes wholes
  for entry in "$@"; do
    run_pairing "$entry" "$payload" "$phase"
    passes[$entry]="" wholes[$entry]="" peak_kib[$entry]=0
  done
  for _ in $(seq "$runs"); do
    for entry in "$@"; do
      run_pairing "$entry" "$payload" "$phase"
      passes[$entry]+="$(field pass)"$'\n'
      wholes[$entry]+="$(field whole)"$'\n'
      peak_kib[$entry]=$(awk -v a="${peak_kib[$entry]}" -v b="$(field peak)" 'BEGIN { print (b > a ? b : a) }')
    done
  done
  for entry in "$@"; do
    pass_s[$entry]=$(printf '%s' "${passes[$entry]}" | middle)
    whole_s[$entry]=$(printf '%s' "${wholes[$entry]}" | middle)
  done
}

# The two lines of a case, ours against NSIS: its pass, and its whole process.
print_case() {
  local name=$1 ours=$2 nsis=$3
  awk -v name="$name$label" -v o="${pass_s[$ours]}" -v p="${pass_s[$nsis]}" \
    -v ow="${whole_s[$ours]}" -v pw="${whole_s[$nsis]}" -v rss="${peak_kib[$ours]}" -v nrss="${peak_kib[$nsis]}" 'BEGIN {
      printf "%s: ours %.3f s, NSIS %.3f s, ratio %.2f, peak RSS %.1f MiB (NSIS %.1f MiB)\n", name, o, p, o / p, rss / 1024, nrss / 1024
      printf "%s whole: ours %.3f s, NSIS %.3f s, ratio %.2f\n", name, ow, pw, ow / pw
    }'
}

bench_case() {
  measure "${1%-*}" "${1#*-}" ours "$nsis_side"
  print_case "wine-$1" ours "$nsis_side"
}

# Ours compressed against ours stored, in the phase just measured.
print_against_stored() {
  awk -v name="wine-compressed-$1 vs stored$label" -v c="${whole_s[ours]}" -v s="${whole_s[ours:ours-stored]}" \
    -v cp="${pass_s[ours]}" -v sp="${pass_s[ours:ours-stored]}" -v rss="${peak_kib[ours:ours-stored]}" 'BEGIN {
      printf "%s: ours compressed %.3f s, stored %.3f s, ratio %.2f (pass %.3f s against %.3f s; stored peak RSS %.1f MiB)\n",
        name, c, s, c / s, cp, sp, rss / 1024
    }'
}

# Into an empty D:, where nothing is deleted and the whole decoding is
# skipped, then over an earlier installation of the same payload, where it
# runs before the first deletion.
compressed_case() {
  [ -f "$data/compressed-complete" ] && [ -f "$data/compressed-packing" ] &&
    [ "$data/compressed-complete" -nt "$stub" ] || make_compressed_data
  cat "$data/compressed-packing"
  measure compressed write ours "$nsis_side" ours:ours-stored
  print_case wine-compressed-write ours "$nsis_side"
  awk -v name="wine-compressed-size$label" -v o="$(stat -c %s "$data/compressed-ours.exe")" \
    -v n="$(stat -c %s "$data/compressed-${nsis_side%-silent}.exe")" 'BEGIN {
      printf "%s: ours %d bytes, NSIS %d bytes, ratio %.2f\n", name, o, n, o / n
    }'
  print_against_stored write
  measure compressed over ours "$nsis_side" ours:ours-stored
  print_case wine-compressed-over ours "$nsis_side"
  print_against_stored over
}

for case in $cases; do
  if [ "$case" = compressed ]; then
    compressed_case
  else
    bench_case "$case"
  fi
done
rm -rf "$drive" "$result"
