#!/usr/bin/env bash
# Builds everything and runs every test: once in a Release build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; each run's ctest suites,
# then its pytest suite. Ends with one line that adds up both runs:
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh || exit 1
jobs=$(nproc 2>/dev/null || echo 2)
passed=0 failed=0 status=0

# run_suite NAME BUILD-DIR CMAKE-ARGS...: configure, build, ctest; adds to the totals.
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  if ! cmake -S . -B "$dir" "$@" >/dev/null || ! cmake --build "$dir" -j"$jobs"; then
    echo "== $name: build failed"
    status=1 failed=$((failed + 1))
    return
  fi
  local log
  log=$(mktemp)
  # pytest's tests run below, to be counted one by one.
  (cd "$dir" && ctest --output-on-failure -j"$jobs" -LE pytest) 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # ctest: "100% tests passed, 0 tests failed out of 93"
  local total bad
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  bad=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -1)
  if [ -z "$total" ]; then
    status=1 failed=$((failed + 1))
  else
    passed=$((passed + total - bad)) failed=$((failed + bad))
  fi
  [ -f "$dir/python/pytest.sh" ] && run_pytest "$dir" "$log"
  rm -f "$log"
}

# run_pytest BUILD-DIR LOG: the Python tests of that build; adds to the totals.
run_pytest() {
  echo "== pytest"
  sh "$1/python/pytest.sh" -q 2>&1 | tee "$2"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # pytest: "2 failed, 99 passed, 1 skipped in 3.10s" (errors count as failures)
  local summary ok bad
  summary=$(grep -E '^(=+ )?[0-9]+ [a-z]+.* in [0-9.]+s' "$2" | tail -1)
  ok=$(echo "$summary" | sed -n 's/.*\b\([0-9]\+\) passed.*/\1/p')
  bad=$(echo "$summary" | sed -n 's/.*\b\([0-9]\+\) failed.*/\1/p')
  bad=$((${bad:-0} + $(echo "$summary" | sed -n 's/.*\b\([0-9]\+\) error.*/\1/p' | grep . || echo 0)))
  if [ -z "$summary" ]; then
    status=1 failed=$((failed + 1))
  else
    passed=$((passed + ${ok:-0})) failed=$((failed + bad))
  fi
}

all=(-DQUORBEL_BUILD_TESTS=ON -DQUORBEL_BUILD_MEX=ON -DQUORBEL_BUILD_CLI=ON -DQUORBEL_BUILD_PYTHON=ON)
run_suite "Release build" build -DCMAKE_BUILD_TYPE=Release "${all[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "AddressSanitizer + UndefinedBehaviorSanitizer build" build-asan \
    -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_SANITIZE=ON "${all[@]}"

echo "$passed passed, $failed failed"
exit $status
