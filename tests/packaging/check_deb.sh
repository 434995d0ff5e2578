#!/usr/bin/env bash
# Builds the .deb with CPack and checks what it installs and says of itself.
#   check_deb.sh CPACK_CONFIG OUTDIR VERSION
set -euo pipefail
config=$1 out=$2 version=$3

rm -rf "$out"
cpack -G DEB --config "$config" -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
deb=$(find "$out" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || { echo "no .deb in $out"; cat "$out.log"; exit 1; }

fail=0
expect() { # expect WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: got '$2', expected '$3'"
    fail=1
  fi
}

listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort)
expected=$(sort <<'FILES'
usr/bin/depthpane
usr/share/applications/com.velmora.depthpane.desktop
usr/share/icons/hicolor/128x128/apps/com.velmora.depthpane.png
usr/share/icons/hicolor/256x256/apps/com.velmora.depthpane.png
usr/share/icons/hicolor/32x32/apps/com.velmora.depthpane.png
FILES
)
expect "files" "$listing" "$expected"
expect "package" "$(dpkg-deb -f "$deb" Package)" "depthpane"
expect "version" "$(dpkg-deb -f "$deb" Version)" "$version"
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libwebkit2gtk-4.1-0*) ;;
  *) echo "FAIL depends: '$depends' lacks libwebkit2gtk-4.1-0"; fail=1 ;;
esac

# The installed program and desktop entry are the real ones.
root=$out/root
dpkg-deb -x "$deb" "$root"
mode=$(stat -c %a "$root/usr/bin/depthpane")
expect "binary mode" "$mode" "755"
"$root/usr/bin/depthpane" --help | grep -q "Level II market depth viewer" ||
  { echo "FAIL the packaged binary's help"; fail=1; }
entry=$root/usr/share/applications/com.velmora.depthpane.desktop
expect "desktop Exec" "$(grep '^Exec=' "$entry")" "Exec=depthpane %U"
expect "desktop Icon" "$(grep '^Icon=' "$entry")" "Icon=com.velmora.depthpane"
expect "desktop Name" "$(grep '^Name=' "$entry")" "Name=vmL2"
for size in 32 128 256; do
  dims=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/com.velmora.depthpane.png")
  expect "icon $size" "$dims" "${size}x${size}"
done

[ $fail -eq 0 ] && echo "deb ok: $(basename "$deb")"
exit $fail
