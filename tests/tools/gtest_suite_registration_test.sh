#!/usr/bin/env bash
# The registration of a test area's GoogleTest suites as one CTest test each (cmake/NorvaGTestSuites.cmake, used by
# the sanitizer builds), run by CTest over a program whose suites pass, skip and fail (registration/skip_suites.cpp):
# a suite whose every test was skipped shows as skipped; one that passed some tests and skipped others as passed; one
# with a failure, or whose program fails after the summary, as failed. A suite registered test by test (_split_suites)
# shows each test as what it did, its disabled tests left out, and shares the suite's cost.
# Usage: gtest_suite_registration_test.sh <source folder> <skip_suites program> <cmake> <ctest>
set -uo pipefail
source_dir=$(realpath "$1")
program=$(realpath "$2")
cmake=$3
ctest=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/config.cmake" <<EOS
set(_exe [==[$program]==])
set(_dir [==[$work]==])
set(_labels [==[tools]==])
set(_suite_labels [==[]==])
set(_threads [==[]==])
set(_suite_costs [==[Split=9]==])
set(_split_suites [==[Split]==])
EOS
"$cmake" -DCONFIG_FILE="$work/config.cmake" -DCTEST_FILE="$work/suites.cmake" \
  -P "$source_dir/cmake/NorvaGTestSuites.cmake" || { echo "FAIL: the suites were not registered"; exit 1; }
echo "include([==[$work/suites.cmake]==])" >"$work/CTestTestfile.cmake"
(cd "$work" && "$ctest") >"$work/ctest.txt" 2>&1

expect() { # test (a suite: "Suite\.\*") status (Passed, Failed or Skipped)
  if grep -qE "Test +#[0-9]+: $1 \.* *(\*\*\*)?$2 " "$work/ctest.txt"; then
    echo "ok   $1: $2"
  else
    echo "FAIL $1: not $2: $(grep -E "Test +#[0-9]+: $1 " "$work/ctest.txt")"
    failures=$((failures + 1))
  fi
}
expect 'AllSkipped\.\*' Skipped
expect 'SkippedAndDisabled\.\*' Skipped
expect 'SomeSkipped\.\*' Passed
expect 'NoneSkipped\.\*' Passed
expect 'SkippedAndFailed\.\*' Failed
expect 'SkippedThenFailsAtExit\.\*' Failed
expect 'Split\.Passes' Passed
expect 'Split\.Skips' Skipped
expect 'Split\.Fails' Failed
problems=()
! grep -qE "Test +#[0-9]+: Split\.(\*|DISABLED_Waits) " "$work/ctest.txt" ||
  problems+=("a disabled test or the whole suite registered")
[ "$(grep -cE "^add_test\(\[==\[Split\." "$work/suites.cmake")" -eq 3 ] || problems+=("not a test for each of its three")
[ "$(grep -c " COST 3)$" "$work/suites.cmake")" -eq 3 ] || problems+=("not a third of its cost each")
if [ ${#problems[@]} -eq 0 ]; then
  echo "ok   Split: a test for each of its tests"
else
  echo "FAIL Split: ${problems[*]}"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { cat "$work/ctest.txt"; echo "$failures case(s) failed"; exit 1; }
