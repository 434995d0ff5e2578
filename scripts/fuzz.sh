#!/usr/bin/env bash
# Builds decode_fuzzer (clang, libFuzzer, ASan+UBSan) with the `fuzz` preset
# and runs it from a scratch copy of the seed corpus for a bounded time.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
# Exits non-zero on any finding; the input that caused it is kept in
# build/fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
ninja -C build/fuzz decode_fuzzer

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp fuzz/corpus/decode/* "$scratch/"
mkdir -p build/fuzz/findings

build/fuzz/fuzz/decode_fuzzer -max_total_time="$seconds" -timeout=10 \
  -artifact_prefix="$root/build/fuzz/findings/" "$scratch"
