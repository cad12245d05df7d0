#!/usr/bin/env bash
# Checks a built install.exe: PE format and machine, GUI subsystem, and an
# import table of Windows' own DLLs only (no C++ or MinGW runtime DLLs, no
# comctl32, which is loaded from the system directory at run time), with the
# ANSI variants of the user-interface calls; and its application manifest,
# the resource Windows reads before the program starts, against the one the
# build made.
#   check_windows_program.sh EXE pe32|pe32+ MANIFEST
set -euo pipefail
exe=$1
format=$2
want_manifest=$3

case $format in
  pe32)  preset=win32 objdump=i686-w64-mingw32-objdump;   want_file='PE32 executable (GUI) Intel 80386' ;;
  pe32+) preset=win64 objdump=x86_64-w64-mingw32-objdump; want_file='PE32+ executable (GUI) x86-64' ;;
esac

# Skipped (77, ctest's SKIP_RETURN_CODE) when the cross build is missing;
# the line is the one tests/missing_build.h gives, which scripts/test looks for.
if [ ! -f "$exe" ]; then
  echo "not built: $exe, which \`cmake --preset $preset && cmake --build --preset $preset\` makes (scripts/test builds every preset)"
  exit 77
fi

failed=0
fail() { echo "FAIL: $*"; failed=1; }

description=$(file -b "$exe")
case $description in
  "$want_file"*) ;;
  *) fail "file says: $description" ;;
esac

headers=$($objdump -p "$exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "not the Windows GUI subsystem"

allowed='^(KERNEL32|USER32|GDI32|msvcrt)\.dll$'
while read -r dll; do
  [[ $dll =~ $allowed ]] || fail "imports $dll"
done < <(awk '/DLL Name:/ {print $3}' <<<"$headers")

# Every USER32 call that has ANSI and wide variants is the ANSI one.
wide=$(awk '/DLL Name:/ {dll=$3} dll=="USER32.dll" && NF==3 && $3 ~ /W$/ {print $3}' <<<"$headers")
[ -z "$wide" ] || fail "wide USER32 calls: $wide"

# The manifest: one, as resource type 24 (RT_MANIFEST) ID 1, well-formed (a
# malformed one stops Windows from starting the program at all), asking for
# administrator rights, naming Vista to 11, and without common controls 6,
# whose visual styles would paint the bars in the theme's colour.
manifests=$(wrestool -l --type=24 "$exe")
[[ $manifests == "--type=24 --name=1 "* && $(wc -l <<<"$manifests") -eq 1 ]] ||
  fail "manifest resources: ${manifests:-none}"
manifest=$(wrestool -x --raw --type=24 --name=1 "$exe")
[ "$manifest" = "$(cat "$want_manifest")" ] || fail "the embedded manifest is not $want_manifest"
xmllint --noout - <<<"$manifest" || fail "the manifest is not well-formed XML"
required=(
  '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>'
  '<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>' # Vista
  '<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>' # 7
  '<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>' # 8
  '<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>' # 8.1
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' # 10 and 11
)
for line in "${required[@]}"; do
  grep -qF -- "$line" <<<"$manifest" || fail "the manifest lacks $line"
done
for forbidden in 'Microsoft.Windows.Common-Controls' '<dependency'; do
  if grep -qF -- "$forbidden" <<<"$manifest"; then fail "the manifest has $forbidden"; fi
done

[ $failed -eq 0 ] && echo "ok: $exe"
exit $failed
