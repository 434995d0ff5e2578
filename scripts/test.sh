#!/usr/bin/env bash
# Builds and runs every test: format check, the test suite in a Release build,
# again under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then a bounded fuzz run of every parser of outside input.
# Usage: scripts/test.sh [--quick]   (--quick: Release suite and format check only)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

quick=false
[ "${1:-}" = "--quick" ] && quick=true

bash scripts/install-deps.sh

step() { printf '\n=== %s ===\n' "$*"; }
jobs=$(nproc)

step "format check"
git ls-files -- '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror

suite() {
  local preset=$1
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "tests ($preset)"
  ctest --preset "$preset" -j "$jobs"
}

suite release
if ! $quick; then
  suite asan
  suite tsan
  step "fuzz (every parser of outside input)"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
step "all tests passed"
