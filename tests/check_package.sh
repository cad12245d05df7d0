#!/usr/bin/env bash
# Checks the Debian package that scripts/package made, without installing
# it: its listing, then, unpacked into a temporary root with dpkg -x, the
# tools' --version against the package's, the manual pages against the
# tools, the stub as the deliverable, and the unpacked mkinstall packing the
# example product with the stub it finds by itself.
#   check_package.sh DEB
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }

echo "== dpkg-deb -c $deb"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
for path in ./usr/bin/mkinstall ./usr/bin/install-cli ./usr/share/mkinstall/install.exe \
  ./usr/share/man/man1/mkinstall.1.gz ./usr/share/man/man1/install-cli.1.gz \
  ./usr/share/doc/mkinstall/FORMAT.md ./usr/share/doc/mkinstall/copyright ./usr/share/doc/mkinstall/changelog.gz; do
  awk '{print $6}' <<<"$listing" | grep -qxF "$path" || fail "the package lacks $path"
done

root=$work/root
dpkg -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
for tool in mkinstall install-cli; do
  said=$("$root/usr/bin/$tool" --version) || true
  [ "$said" = "$tool $version" ] || fail "$tool --version says \"$said\", the package is $version"
  gunzip -c "$root/usr/share/man/man1/$tool.1.gz" >"$work/$tool.1"
  bash tests/check_man_page.sh "$root/usr/bin/$tool" "$work/$tool.1" || failed=1
done

stub=$root/usr/share/mkinstall/install.exe
bash tests/check_windows_program.sh "$stub" pe32 build/win32/installer/install.exe.manifest || failed=1

# Without --stub: the unpacked mkinstall takes the stub of its own tree.
installer=$work/plotter-setup.exe
if "$root/usr/bin/mkinstall" -o "$installer" --name Plotter --target '\Plotter' examples/plotter; then
  "$root/usr/bin/mkinstall" --verify "$installer" || fail "mkinstall --verify refuses the installer it made"
  cmp -n "$(stat -c %s "$stub")" "$stub" "$installer" || fail "the installer does not begin with the packaged stub"
else
  fail "the unpacked mkinstall could not pack examples/plotter without --stub"
fi

[ $failed -eq 0 ] && echo "ok: $deb ($(stat -c %s "$deb") bytes), version $version"
exit $failed
