#!/usr/bin/env bash
# Builds the 32-bit install.exe twice, from two copies of the source tree in
# folders of different names and depths, each with its own clean win32
# preset build, and compares the two programs byte for byte: the same source
# must give the same stub wherever it is built, so that a vendor can check a
# shipped one (README, "Checking a shipped stub").
# The copies leave out build/, and with it the zstd source that scripts/deps
# fetched there: both builds compile the decoder from that one tree.
#   check_reproducible_stub.sh SOURCE_DIR [ZSTD_SOURCE_DIR]
set -euo pipefail
source_dir=$1
zstd_source_dir=${2:-$source_dir/build/sources/zstd}
# Without it the test is skipped, as the tests that need a cross build are
# (tests/missing_build.h); scripts/test fetches it first, and takes such a
# line for a failure.
if [ ! -f "$zstd_source_dir/lib/zstd.h" ]; then
  echo "not built: $zstd_source_dir, zstd's source, which \`bash scripts/deps\` fetches (scripts/test runs it)"
  exit 0
fi
zstd_source_dir=$(realpath "$zstd_source_dir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

built=()
for place in one "second/copy of the tree"; do
  tree="$work/$place"
  mkdir -p "$tree"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
  (cd "$tree" && cmake --preset win32 -DZSTD_SOURCE_DIR="$zstd_source_dir" >/dev/null && cmake --build --preset win32 --target install_exe -j 2 >/dev/null) ||
    { echo "FAIL: the win32 build in $tree failed"; exit 1; }
  built+=("$tree/build/win32/install.exe")
done

if ! cmp "${built[0]}" "${built[1]}"; then
  echo "FAIL: two builds of the same source differ; differing bytes (offset, octal values):"
  cmp -l "${built[0]}" "${built[1]}" | head -20
  exit 1
fi
echo "ok: two builds give the same install.exe, sha256 $(sha256sum "${built[0]}" | cut -d' ' -f1)"
