#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/<name>_fuzz.cpp) with clang,
# AddressSanitizer and UBSan, then runs each on its seed corpus
# (tests/fuzz/corpus/<name>/).
#
#   tools/run_fuzz.sh [SECONDS] [NAME...]    fuzz each target for SECONDS (default 60)
#   tools/run_fuzz.sh --replay [NAME...]     run every seed once and stop
#
# NAME is a target without the _fuzz suffix (features_compute, ...); without
# names every target runs. $FUZZ_PARALLEL targets fuzz side by side (default
# 1). An input that runs longer than $FUZZ_TIMEOUT seconds (default 25) is a
# finding like a crash. The targets' own diagnostics (tree-walk warnings on
# standard error) are kept out of the logs; the fuzzer's and the sanitizers'
# reports stay in.
#
# New inputs go to a working corpus in the build directory, never into the
# committed seeds; crashes are written there as well (artifacts/). Build
# directory: $FUZZ_BUILD_DIR, default build/fuzz. Parallel build jobs: $JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
case "${1:-}" in
  --replay) mode=replay; shift ;;
  "" | -*) ;;
  *[!0-9]*) ;;  # a target name
  *) seconds=$1; shift ;;
esac

build=${FUZZ_BUILD_DIR:-build/fuzz}
parallel=${FUZZ_PARALLEL:-1}
timeout=${FUZZ_TIMEOUT:-25}
# The build tools of .venv (make setup), whatever the system's cmake is.
cmake=$(pwd)/.venv/bin/cmake
ninja=$(pwd)/.venv/bin/ninja
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ ! -f "tests/fuzz/${name}_fuzz.cpp" ]; then
      echo "$0: no fuzz target tests/fuzz/${name}_fuzz.cpp" >&2
      exit 2
    fi
    targets+=("${name}_fuzz")
  done
else
  for src in tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

"$cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DTARVO_FUZZ=ON -DTARVO_BUILD_MODULE=OFF -DTARVO_BUILD_TESTS=OFF > /dev/null
"$cmake" --build "$build" --target "${targets[@]}" -j "${JOBS:-2}"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

replay() {  # target: run every seed once
  local target=$1 name=${1%_fuzz}
  local seeds=tests/fuzz/corpus/$name log=$build/$name.log
  mkdir -p "$seeds"
  local count
  count=$(find "$seeds" -type f | wc -l)
  if find "$seeds" -type f -print0 |
      xargs -0 -r "$build/$target" -close_fd_mask=2 > "$log" 2>&1; then
    echo "== $target: $count seeds ran cleanly"
  else
    echo "== $target: FAILED on a seed (log: $log)"
    tail -n 30 "$log"
    return 1
  fi
}

fuzz() {  # target: fuzz for $seconds; summary and exit status go to files
  local target=$1 name=${1%_fuzz}
  local seeds=tests/fuzz/corpus/$name log=$build/$name.log status=0
  mkdir -p "$seeds" "$build/corpus/$name" "$build/artifacts"
  "$build/$target" -max_total_time="$seconds" -timeout="$timeout" -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$seeds" > "$log" 2>&1 || status=1
  {
    echo "== $target: fuzzed for ${seconds}s (log: $log)"
    grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY|Test unit written|artifact_prefix=|ALARM)" "$log" || true
  } > "$build/$name.summary"
  echo "$status" > "$build/$name.status"
}

status=0
if [ "$mode" = replay ]; then
  for target in "${targets[@]}"; do replay "$target" || status=1; done
  exit $status
fi

# Up to $parallel targets at a time; the summaries follow in target order.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  rm -f "$build/${target%_fuzz}.status"
  fuzz "$target" &
done
wait
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  cat "$build/$name.summary"
  [ "$(cat "$build/$name.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
