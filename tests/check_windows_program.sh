#!/usr/bin/env bash
# Checks a built install.exe: PE format and machine, GUI subsystem, and an
# import table of Windows' own DLLs only (no C++ or MinGW runtime DLLs, no
# comctl32, which is loaded from the system directory at run time), with the
# ANSI variants of the user-interface calls.
#   check_windows_program.sh EXE pe32|pe32+
set -euo pipefail
exe=$1
format=$2
[ -f "$exe" ] || { echo "missing $exe: build the cross presets first (scripts/test does)"; exit 1; }

case $format in
  pe32)  objdump=i686-w64-mingw32-objdump;   want_file='PE32 executable (GUI) Intel 80386' ;;
  pe32+) objdump=x86_64-w64-mingw32-objdump; want_file='PE32+ executable (GUI) x86-64' ;;
esac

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

[ $failed -eq 0 ] && echo "ok: $exe"
exit $failed
