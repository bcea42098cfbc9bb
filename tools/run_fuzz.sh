#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/<name>_fuzz.cpp) with clang,
# AddressSanitizer and UBSan, then runs each on its seed corpus
# (tests/fuzz/corpus/<name>/).
#
#   tools/run_fuzz.sh [SECONDS]   fuzz each target for SECONDS (default 60)
#   tools/run_fuzz.sh --replay    run every seed once and stop
#
# New inputs go to a working corpus in the build directory, never into the
# committed seeds; crashes are written there as well (artifacts/). Build
# directory: $FUZZ_BUILD_DIR, default build/fuzz. Parallel build jobs: $JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
case "${1:-}" in
  --replay) mode=replay ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --replay]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

build=${FUZZ_BUILD_DIR:-build/fuzz}
ninja=$(command -v ninja || true)
[ -x .venv/bin/ninja ] && ninja=$(pwd)/.venv/bin/ninja
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja ${ninja:+-DCMAKE_MAKE_PROGRAM=$ninja} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DTARVO_FUZZ=ON -DTARVO_BUILD_MODULE=OFF -DTARVO_BUILD_TESTS=OFF > /dev/null

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" --target "${targets[@]}" -j "${JOBS:-2}"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  seeds=tests/fuzz/corpus/$name
  mkdir -p "$seeds" "$build/corpus/$name" "$build/artifacts"
  log=$build/$name.log
  if [ "$mode" = replay ]; then
    count=$(find "$seeds" -type f | wc -l)
    if find "$seeds" -type f -print0 | xargs -0 -r "$build/$target" > "$log" 2>&1; then
      echo "== $target: $count seeds ran cleanly"
    else
      echo "== $target: FAILED on a seed (log: $log)"
      tail -n 30 "$log"
      status=1
    fi
  else
    echo "== $target: fuzzing for ${seconds}s (log: $log)"
    if ! "$build/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$seeds" > "$log" 2>&1; then
      status=1
    fi
    grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY|Test unit written|artifact_prefix=)" "$log" || true
  fi
done
exit $status
