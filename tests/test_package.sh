#!/usr/bin/env bash
# Builds the Debian package from the build tree (no install into the system) and checks its file
# list, its control fields, what the files in it are, and that lintian finds no error.
#   test_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# grep -q stops reading at its first match, and under pipefail the writer it leaves behind
# (killed by SIGPIPE) would fail the whole test: read the input to its end instead.
has() { grep "$@" >/dev/null; }

# The package of the binaries already built; its own staging stays in the temporary folder.
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb="$work/kadrelo_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work"; echo "FAIL: no $deb"; exit 1; }

# Exactly these files, with these modes.
expected="-rw-r--r-- ./usr/share/applications/example.kadrelo.Kadrelo.desktop
-rw-r--r-- ./usr/share/doc/kadrelo/changelog.gz
-rw-r--r-- ./usr/share/doc/kadrelo/copyright
-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/kadrelo.png
-rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/kadrelo.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/kadrelo.svg
-rw-r--r-- ./usr/share/man/man1/kadrelo-cli.1.gz
-rw-r--r-- ./usr/share/man/man1/kadrelo.1.gz
-rw-r--r-- ./usr/share/metainfo/example.kadrelo.Kadrelo.metainfo.xml
-rwxr-xr-x ./usr/bin/kadrelo
-rwxr-xr-x ./usr/bin/kadrelo-cli"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | LC_ALL=C sort -k2 | LC_ALL=C sort)
if [ "$actual" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  fail "file list"
  diff <(echo "$expected" | LC_ALL=C sort) <(echo "$actual") || true
fi
dpkg-deb -c "$deb" | awk '{ print $2 }' | has -v '^root/root$' && fail "files not owned by root"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kadrelo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
[ "$(field Homepage)" = https://kadrelo.example/ ] || fail "Homepage: $(field Homepage)"
field Maintainer | has '<.*@.*>' || fail "Maintainer: $(field Maintainer)"
field Description | has 'dated folders' || fail "Description"
depends=$(field Depends)
# Computed from the binaries, with versions, and what is loaded at run time.
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libexiv2-27 libstdc++6; do
  echo ", $depends" | grep -Fq ", $lib (>= " || fail "Depends lacks $lib: $depends"
done
echo "$depends" | has 'qt6-translations-l10n' || fail "Depends lacks qt6-translations-l10n"
echo "$depends" | has 'fonts-wqy-microhei' || fail "Depends lacks a Chinese font"

# The files themselves.
root="$work/root"
dpkg-deb -x "$deb" "$root"
for bin in kadrelo kadrelo-cli; do
  file -b "$root/usr/bin/$bin" | has 'ELF 64-bit.*, stripped' || fail "$bin: $(file -b "$root/usr/bin/$bin")"
done
"$root/usr/bin/kadrelo-cli" --help | has '^usage: kadrelo-cli' || fail "packaged kadrelo-cli --help"
file -b "$root/usr/share/icons/hicolor/256x256/apps/kadrelo.png" | has '256 x 256' || fail "256 icon size"
file -b "$root/usr/share/icons/hicolor/64x64/apps/kadrelo.png" | has '64 x 64' || fail "64 icon size"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/kadrelo.svg" || fail "scalable icon"
desktop="$root/usr/share/applications/example.kadrelo.Kadrelo.desktop"
grep -qx 'Exec=kadrelo' "$desktop" || fail "desktop Exec"
grep -qx 'Icon=kadrelo' "$desktop" || fail "desktop Icon"
metainfo="$root/usr/share/metainfo/example.kadrelo.Kadrelo.metainfo.xml"
grep -q '<launchable type="desktop-id">example.kadrelo.Kadrelo.desktop</launchable>' "$metainfo" ||
  fail "metainfo names another desktop entry"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
for page in kadrelo kadrelo-cli; do
  man="$root/usr/share/man/man1/$page.1.gz"
  [ "$(gzip -dc "$man" | head -c 4)" = ".TH " ] || fail "$page.1.gz is no manual page"
done
gzip -dc "$root/usr/share/man/man1/kadrelo-cli.1.gz" | has 'list' || fail "kadrelo-cli.1 names no command"

# lintian: no error (warnings and notes are shown, not failed).
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/deps.sh installs it)"
else
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  grep -v 'running with root privileges' "$work/lintian.log" || true
  grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
  echo "lintian: $(grep -c '^E: ' "$work/lintian.log" || true) errors, $(grep -c '^W: ' "$work/lintian.log" || true) warnings"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package checks passed"
