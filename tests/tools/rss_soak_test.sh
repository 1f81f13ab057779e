#!/usr/bin/env bash
# scripts/rss_soak.sh measures what it says: a short soak prints samples taken while the stream runs (one every
# INTERVAL frames, by the frames the process has recorded), then the growth from the first to the last; stopped, it
# says so, exits with status 1 and leaves no process; a wrong command line is refused before anything runs.
# Usage: rss_soak_test.sh <source folder> <build folder>
set -uo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
main_job_setup
# norva_frames is a program of the build: GLib's allocations left at exit are not its own.
export GST_REGISTRY_FORK=no ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset NORVA_SIM_SENSORS NORVA_SIM_LIGHT NORVA_SIM_SCENE
cli_command=("$source_dir/scripts/rss_soak.sh")

case_ refused-interval 2 "rss_soak.sh: INTERVAL 21: a whole number from 1 to 20" -- "$build" 60 21
# Its numbers as every command line reads them: taken on to the interval's check, or refused in true words.
number_spellings frames 60 100000000 "rss_soak.sh: FRAMES {}: a whole number from 3 to 100000000" \
  2 "rss_soak.sh: INTERVAL 21: a whole number from 1 to 20" -- "$build" {} 21
# Two samples come before the last frame: fewer than three frames cannot give them.
case_ refused-frames-two 2 "rss_soak.sh: FRAMES 2: a whole number from 3 to 100000000" -- "$build" 2
case_ refused-option 2 "rss_soak.sh: unknown option --bogus: see scripts/rss_soak.sh --help" -- --bogus "$build"
# The build folder is checked first: a mistyped one is named, whatever the numbers after it.
case_ refused-build 2 "rss_soak.sh: no build folder nowhere: give a build of the project" -- nowhere 60 20
case_ refused-build-bad-numbers 2 "rss_soak.sh: no build folder nowhere: give a build of the project" -- nowhere 60 21
# The soak streams on the simulated board alone: "hw" is refused as well, not run on the simulator unasked.
for platform in simulation hw; do
  case_ "refused-platform-$platform" 2 \
    "rss_soak.sh: NORVA_PLATFORM=\"$platform\": must be \"sim\": the soak runs on the simulated board" \
    NORVA_PLATFORM=$platform -- "$build" 60 20
done

# A short soak: samples at frames 100 and 200 at least (300, the last, when the process is still there to be read).
# The stream runs at most a page of the soak's FIFO (under a hundred rows) ahead of the samples: with a hundred
# frames after the second sample, both are taken while it streams, however late the soak's reading runs.
case_ soak 0 "" -- -- "$build" 300 100
problems=()
samples=$(awk 'NR > 1 && /^[0-9]+ [0-9]+$/ { print $1 }' "$scratch/soak.out" | tr '\n' ' ')
[[ "$samples" == "100 200 "* ]] || problems+=("samples at frames: '$samples'")
[ "$(head -n 1 "$scratch/soak.out")" = "frames rss_kib" ] || problems+=("no header")
grep -qE "^growth from frame 100 to (200|300): -?[0-9]+ bytes per frame$" "$scratch/soak.out" ||
  problems+=("no growth: $(tail -n 1 "$scratch/soak.out")")
report_case "soak: its samples and growth"

# Fewer frames than three of the default interval and no INTERVAL: the default is a third of them, two samples
# before the last frame.
case_ soak-default-interval 0 "" -- "$build" 300
problems=()
samples=$(awk 'NR > 1 && /^[0-9]+ [0-9]+$/ { print $1 }' "$scratch/soak-default-interval.out" | tr '\n' ' ')
[[ "$samples" == "100 200 "* ]] || problems+=("samples at frames: '$samples'")
report_case "soak-default-interval: samples every 100 frames"

# Stopped once it has sampled: one closing line, status 1, norva_frames gone with it.
# Each stop named by its own signal.
for signal in TERM QUIT USR1 ALRM; do
  stop_case "stop-sig${signal,,}" "$signal" pid \
    "rss_soak.sh: the soak was interrupted: SIG$signal (norva_frames stopped, nothing measured)" \
    "grep -qE \"^[0-9]+ [0-9]+\$\" \"\$scratch/stop-sig${signal,,}.out\"" -- "$build" 100000000 10
done

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
