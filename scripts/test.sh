#!/usr/bin/env bash
# The whole test suite from a fresh clone: dependencies, the g++ build with every unit, component
# and end-to-end test under ctest (plain and under both sanitizers), then the clang-19 libFuzzer
# targets, each run briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every stage's wall time, printed as it ends and again together at the end: where a cold run
# spends its time.
timings=()
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%6d s  %s' $((SECONDS - start)) "$name")")
  echo "-- $name took $((SECONDS - start)) s"
}
report_timings() {
  echo "== stage times"
  printf '%s\n' "${timings[@]}"
  echo "$(printf '%6d s' "$SECONDS")  in all"
}

stage "dependencies" scripts/install-deps.sh

# Builds of the same sources from another checkout of this machine share the compiler cache:
# paths are hashed relative to the checkout, and the build folder does not count.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The g++ build, then the same suite under AddressSanitizer + UBSan and under ThreadSanitizer.
# IVEK_SANITIZERS=0 runs only the plain build, for a quick local check.
presets=(default)
if [[ ${IVEK_SANITIZERS:-1} != 0 ]]; then presets+=(asan tsan); fi
for preset in "${presets[@]}"; do
  echo "== $preset build"
  stage "$preset configure" cmake --preset "$preset" >/dev/null
  stage "$preset build" cmake --build --preset "$preset"
  stage "$preset tests" ctest --preset "$preset"
done

echo "== fuzz build"
stage "fuzz configure" cmake --preset fuzz >/dev/null
stage "fuzz build" cmake --build --preset fuzz
fuzz_start=$SECONDS
fuzz_seconds=${IVEK_FUZZ_SECONDS:-10}
mapfile -t fuzzers < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
for f in "${fuzzers[@]}"; do
  echo "fuzzing $(basename "$f") for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  # Seeds live beside the target's sources: <library>/testdata/fuzz/<target>/.
  seeds="${f#build/fuzz/}"
  seeds="$(dirname "$seeds")/testdata/fuzz/$(basename "$f")"
  if [[ -d $seeds ]]; then cp "$seeds"/* "$corpus"/; fi
  # A target may need its own flags (a larger -max_len for inputs that only hurt when large).
  options=()
  if [[ -f $seeds.options ]]; then read -r -a options <"$seeds.options"; fi
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${options[@]}" "$corpus" 2>"$corpus.log" || {
    tail -n 40 "$corpus.log"
    exit 1
  }
  rm -rf "$corpus" "$corpus.log"
done
timings+=("$(printf '%6d s  %s' $((SECONDS - fuzz_start)) "fuzz runs")")
echo "fuzz smoke: ${#fuzzers[@]} targets ran ${fuzz_seconds}s each without a finding"
report_timings
