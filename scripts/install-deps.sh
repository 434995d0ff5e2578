#!/usr/bin/env bash
# Installs everything Depthpane needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, and msgpack-cxx is
# unpacked into a project-local prefix only once.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The one list of Debian packages the project uses.
packages=(
  build-essential cmake ninja-build pkg-config git
  g++-12 clang-14 libclang-rt-14-dev clang-format-14
  libboost1.81-dev libssl-dev openssl
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsecret-1-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libbrotli-dev brotli
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  python3 python3-websockets python3-msgpack python3-gi gir1.2-glib-2.0
  xvfb xauth gnome-keyring dbus-x11
  chromium webkit2gtk-driver x11-apps x11-utils imagemagick openbox fonts-noto-color-emoji
)
# Page tests run on Node; a Node that is already installed (from any source) will do.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# msgpack-cxx is header-only, and its Debian package depends on Boost 1.74,
# which conflicts with Boost 1.81: unpack it into .deps instead of installing.
prefix="$here/.deps/msgpack"
if [ ! -f "$prefix/usr/include/msgpack.hpp" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download libmsgpack-cxx-dev >/dev/null)
  mkdir -p "$prefix"
  dpkg-deb -x "$tmp"/libmsgpack-cxx-dev_*.deb "$prefix"
  rm -rf "$tmp"
fi
# The page tests' own packages, exactly as locked.
page="$here/tests/page"
if [ -f "$page/package-lock.json" ] && ! cmp -s "$page/package-lock.json" "$page/node_modules/.installed-lock"; then
  (cd "$page" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock)
fi
echo "install-deps: ready"
