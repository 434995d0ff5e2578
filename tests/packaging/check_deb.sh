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
usr/bin/depthpane-headless
usr/bin/depthpane-relay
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
for needed in libwebkit2gtk-4.1-0 libsecret-1-0 libngtcp2; do
  case "$depends" in
    *"$needed"*) ;;
    *) echo "FAIL depends: '$depends' lacks $needed"; fail=1 ;;
  esac
done

# Every dependency resolves against what this machine has installed: apt's
# resolver (virtual packages and versions included) would install the
# package alone, nothing else.
plan=$(apt-get install --simulate --no-download "$(realpath "$deb")" 2>&1) ||
  { echo "FAIL depends do not resolve:"; echo "$plan"; fail=1; }
expect "packages apt would install" "$(awk '$1 == "Inst" {print $2}' <<<"$plan")" "depthpane"

# The installed programs and desktop entry are the real ones: each program is
# executable, finds every library it links, and answers --help.
root=$out/root
dpkg-deb -x "$deb" "$root"
declare -A help_says=(
  [depthpane]="Level II market depth viewer"
  [depthpane-headless]="Level II market depth viewer"
  [depthpane-relay]="--replay"
)
for program in depthpane depthpane-headless depthpane-relay; do
  binary=$root/usr/bin/$program
  expect "$program mode" "$(stat -c %a "$binary")" "755"
  missing=$(ldd "$binary" | grep 'not found' || true)
  [ -z "$missing" ] || { echo "FAIL $program lacks libraries: $missing"; fail=1; }
  status=0
  help=$("$binary" --help 2>&1) || status=$?
  expect "$program --help exit status" "$status" "0"
  grep -qF -- "${help_says[$program]}" <<<"$help" ||
    { echo "FAIL $program --help lacks '${help_says[$program]}':"; echo "$help"; fail=1; }
done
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
