#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) with the `fuzz` preset and
# runs each from a scratch copy of its seed corpus (fuzz/corpus/<name>/), one
# after the other, sharing a bounded time: the decoder gets a third of it,
# the other parsers the rest in equal parts.
# Usage: scripts/fuzz.sh [seconds] [target...]   (default 60, all targets)
# With targets named, each of them runs for the whole time.
# Exits non-zero on any finding; the input that caused it is kept in
# build/fuzz/findings/<name>-*.
set -euo pipefail

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2 ;;
esac
shift || true

# name, then its share of the time in percent.
all_targets=(decode:34 text_frame:11 luld_message:11 settings_file:11 quic_framing:11 record_reader:11
  command_line:11)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if (($# > 0)); then
  runs=()
  for name in "$@"; do
    runs+=("$name:100")
  done
else
  runs=("${all_targets[@]}")
fi

executables=()
for run in "${runs[@]}"; do
  executables+=("${run%%:*}_fuzzer")
done
cmake --preset fuzz >/dev/null
ninja -C build/fuzz "${executables[@]}"

mkdir -p build/fuzz/findings
for run in "${runs[@]}"; do
  name=${run%%:*}
  share=$((seconds * ${run##*:} / 100))
  ((share > 0)) || share=1
  scratch=$(mktemp -d)
  cp "fuzz/corpus/$name"/* "$scratch/"
  options=()
  if [ "$name" = command_line ]; then
    # Lines of megabytes must stay within reach (a deeply nested line once
    # ended the program); one such line joins the seeds, made here rather
    # than kept in the repository.
    options+=(-max_len=4194304)
    /usr/bin/python3 -c 'import sys; n = 1000000
sys.stdout.write("{\"id\":1,\"cmd\":\"get_state\",\"args\":{\"a\":" + "[" * n + "]" * n + "}}\n")' \
      >"$scratch/deep.jsonl"
  fi
  echo "fuzz.sh: $name for ${share} s"
  status=0
  "build/fuzz/fuzz/${name}_fuzzer" -max_total_time="$share" -timeout=10 "${options[@]}" \
    -artifact_prefix="$root/build/fuzz/findings/$name-" "$scratch" || status=$?
  rm -rf "$scratch"
  if ((status != 0)); then
    echo "fuzz.sh: $name found a failing input (exit $status)" >&2
    exit "$status"
  fi
done
