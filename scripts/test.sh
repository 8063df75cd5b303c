#!/usr/bin/env bash
# The whole test suite from a fresh clone: dependencies, every unit, component and end-to-end test
# under ctest in the clang-19 AddressSanitizer + UBSan build, the tests that run more than one thread
# again under ThreadSanitizer (g++), that build's libFuzzer targets, each run briefly, then the
# Windows build's tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every stage's wall time and the CPU time of its processes, printed as it ends and again together
# at the end: where a cold run spends its time. On a busy machine the CPU time is the steadier
# figure (a build on two cores takes about half of it as wall time when nothing else runs).
timings=()
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# Sets cpu to the CPU seconds of every finished child so far; `times` must run in this shell.
read_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print int(u[1] * 60 + u[2] + s[1] * 60 + s[2]) }' "$times_file")
}
stage() {
  local name=$1 start=$SECONDS cpu cpu_start
  read_cpu
  cpu_start=$cpu
  shift
  "$@"
  read_cpu
  local line
  line=$(printf '%6d s wall %6d s CPU  %s' $((SECONDS - start)) $((cpu - cpu_start)) "$name")
  timings+=("$line")
  echo "--$line"
}
quiet() { "$@" >/dev/null; }
report_timings() {
  echo "== stage times"
  printf '%s\n' "${timings[@]}"
  local cpu
  read_cpu
  printf '%6d s wall %6d s CPU  in all\n' "$SECONDS" "$cpu"
}

stage "dependencies" scripts/install-deps.sh

# Builds of the same sources from another checkout of this machine share the compiler cache:
# paths are hashed relative to the checkout, and the build folder does not count.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The whole suite runs in the sanitizer builds only: a plain build would run the same tests again
# without the checks, at a quarter of a cold run's time. IVEK_SANITIZERS=0 runs the plain build
# instead, for a quick local check.
presets=(asan tsan)
if [[ ${IVEK_SANITIZERS:-1} == 0 ]]; then presets=(default); fi
for preset in "${presets[@]}"; do
  echo "== $preset build"
  stage "$preset configure" quiet cmake --preset "$preset"
  stage "$preset build" cmake --build --preset "$preset"
  stage "$preset tests" ctest --preset "$preset"
done

# The fuzz targets come from the ASan tree (clang with libFuzzer's coverage in every object), so
# they need no build of their own; the plain build has none.
fuzz_seconds=${IVEK_FUZZ_SECONDS:-10}
mapfile -t fuzzers < <(find "build/${presets[0]}" -type f -name '*_fuzz' -perm -u+x | sort)
# One target: its seeds (beside its sources, <library>/testdata/fuzz/<target>/) copied into a new
# corpus, its own flags if it has any (a larger -max_len for inputs that only hurt when large).
# The log is printed only when something was found.
fuzz_one() {
  local f=$1 corpus seeds options=()
  corpus=$(mktemp -d)
  seeds="${f#build/*/}"
  seeds="$(dirname "$seeds")/testdata/fuzz/$(basename "$f")"
  if [[ -d $seeds ]]; then cp "$seeds"/* "$corpus"/; fi
  if [[ -f $seeds.options ]]; then read -r -a options <"$seeds.options"; fi
  if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${options[@]}" "$corpus" 2>"$corpus.log"; then
    echo "fuzzing $(basename "$f"): a finding"
    tail -n 40 "$corpus.log"
    return 1
  fi
  echo "fuzzed $(basename "$f") for ${fuzz_seconds}s"
  rm -rf "$corpus" "$corpus.log"
}
# Each target runs on one core: as many at once as there are cores.
run_fuzzers() {
  local failed=0 f
  for f in "${fuzzers[@]}"; do
    while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || failed=1; done
    fuzz_one "$f" &
  done
  while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
  return $failed
}
if ((${#fuzzers[@]} > 0)); then
  stage "fuzz runs" run_fuzzers
  echo "fuzz smoke: ${#fuzzers[@]} targets ran ${fuzz_seconds}s each without a finding"
fi

# The Windows programs, cross-built with mingw-w64: their unit tests and an end-to-end run under
# wine against the Linux server built above. IVEK_WINDOWS=0 skips the stage.
if [[ ${IVEK_WINDOWS:-1} == 1 ]]; then
  echo "== windows build"
  export IVEK_WINDOWS_DEPS=${IVEK_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/ivek-windows-deps}
  export WINEPREFIX=${WINEPREFIX:-$IVEK_WINDOWS_DEPS/wine} WINEDEBUG=-all
  stage "windows dependencies" quiet scripts/windows-deps.sh
  stage "windows configure" quiet cmake --preset windows
  stage "windows build" cmake --build --preset windows
  # A new prefix is set up once, before tests start wine in parallel.
  stage "wine prefix" wine wineboot --init
  stage "windows tests" ctest --preset windows
  stage "windows end-to-end" python3 tests/windows/proxy_test.py build/windows/ivek-client/ivek-client.exe \
    build/windows/ivek-ctl/ivek-ctl.exe "build/${presets[0]}/ivek-server/ivek-server"
fi
report_timings
