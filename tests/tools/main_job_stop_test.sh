#!/usr/bin/env bash
# ./run.sh and the main job stopped by SIGINT, SIGTERM, SIGHUP or any other signal that would end them at a few moments
# (during the build, during a pipeline):
# each run ends at once with status 1 and one closing line, stops the step it was running and leaves nothing. run.sh
# killed by SIGKILL takes its steps with it: the build ends, the main job stops its pipeline and removes its output.
# run.sh runs from a copy of itself and scripts/ whose build/release is this build and whose cmake is a stand-in
# (the build step either passes at once or never ends); a pipeline that never ends is a stand-in gst-launch-1.0.
# Usage: main_job_stop_test.sh <source folder> <build folder> [group]
# The cases come in groups that share nothing, each a CTest test of its own: "build" (stops during the build),
# "pipeline" (run.sh stopped during the main job), "display" (the main job alone stopped as its display pipeline
# starts and runs), "killed" (the main job killed with its process group); no group: all of them.
# NORVA_GST_PRELOAD names runtime libraries to preload into gst-launch-1.0 (the sanitizer runtimes when the
# plug-in is built with sanitizers).
set -uo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
case_groups main_job_stop_test.sh "${3:-}" build pipeline display killed
main_job_setup

# The tree run.sh runs from.
tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/build"
cp "$source_dir/run.sh" "$tree/"
cp "$source_dir"/scripts/*.sh "$tree/scripts/"
ln -s "$source_dir/data" "$tree/data"
# What the checks read of the sources without building: the simulated platform's variables and board table, and,
# for scripts/calibrate.sh, the sensor registry and the tools' tables.
ln -s "$source_dir/platform" "$tree/platform"
ln -s "$source_dir/sensorapi" "$tree/sensorapi"
ln -s "$source_dir/tools" "$tree/tools"
ln -s "$build" "$tree/build/release"

# Stand-ins: a cmake whose build step passes at once or, with FAKE_BUILD_BLOCKS set, starts a step that never
# ends (as make runs compilers) after writing its pid to $scratch/build-started; a gst-launch-1.0 that never ends
# likewise ($scratch/launch-started). The real gst-launch-1.0 gets the preload.
real_launch=$(command -v gst-launch-1.0)
mkdir -p "$scratch/bin" "$scratch/bin-blocking-launch"
cat >"$scratch/bin/cmake" <<EOS
#!/bin/sh
case " \$* " in
*" --build "*)
  [ -n "\${FAKE_BUILD_BLOCKS:-}" ] || exit 0
  sleep 600 &
  echo "\$\$" >"$scratch/build-started"
  wait
  exit 1 ;;
esac
exit 0
EOS
cat >"$scratch/bin/gst-launch-1.0" <<EOS
#!/bin/sh
if [ -n "${NORVA_GST_PRELOAD:-}" ]; then
  export LD_PRELOAD="${NORVA_GST_PRELOAD:-}" GST_REGISTRY_FORK=no
  export ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0"
fi
exec "$real_launch" "\$@"
EOS
cat >"$scratch/bin-blocking-launch/gst-launch-1.0" <<EOS
#!/bin/sh
sleep 600 &
echo "\$\$" >"$scratch/launch-started"
wait
EOS
chmod +x "$scratch/bin/cmake" "$scratch/bin/gst-launch-1.0" "$scratch/bin-blocking-launch/gst-launch-1.0"
export PATH="$scratch/bin:$PATH"

started() { [ -s "$scratch/$1-started" ] && rm -f "$scratch/$1-started"; }

if in_group build; then
  # During the build: stopped at once, whether the signal reaches run.sh alone or its whole process group.
  cli_command=("$tree/run.sh")
  stop_case build-sigterm TERM pid "run.sh: the run was interrupted: SIGTERM" "started build" FAKE_BUILD_BLOCKS=1 -- out
  stop_case build-sigint INT pid "run.sh: the run was interrupted: SIGINT" "started build" FAKE_BUILD_BLOCKS=1 -- out
  stop_case build-ctrl-c INT group "run.sh: the run was interrupted: SIGINT" "started build" FAKE_BUILD_BLOCKS=1 \
    -- deep/er/out
  stop_case build-sighup HUP pid "run.sh: the run was interrupted: SIGHUP" "started build" FAKE_BUILD_BLOCKS=1 -- out
  # The calibration stopped during its build says so and ends with the status of the signal, as the tool it would
  # have run ends (its help lists it).
  cli_command=("$tree/scripts/calibrate.sh")
  calibrate_stopped="calibrate.sh: the calibration was interrupted before it began (during its build)"
  stop_status=signal
  stop_case calibrate-build-sigterm TERM pid "$calibrate_stopped: SIGTERM" "started build" FAKE_BUILD_BLOCKS=1 --
  stop_case calibrate-build-ctrl-c INT group "$calibrate_stopped: SIGINT" "started build" FAKE_BUILD_BLOCKS=1 --
  stop_case calibrate-build-sigquit QUIT pid "$calibrate_stopped: SIGQUIT" "started build" FAKE_BUILD_BLOCKS=1 --
  stop_case calibrate-build-sigpipe PIPE pid "$calibrate_stopped: SIGPIPE" "started build" FAKE_BUILD_BLOCKS=1 --
  stop_status=1
  grep -q "status 130, 143 or 129" <("$tree/scripts/calibrate.sh" --help | tr -s ' \n' ' ') ||
    { echo "FAIL calibrate-help: no word of the status of a stopped calibration"; failures=$((failures + 1)); }
  # run.sh killed (SIGKILL, no chance to stop anything): the build it started ends.
  cli_command=("$tree/run.sh")
  stop_case build-sigkill KILL pid "" "started build" FAKE_BUILD_BLOCKS=1 -- out
fi
if in_group pipeline; then
  cli_command=("$tree/run.sh")
  # After the build, in the main job: a pipeline that would never end is stopped, its output folder removed.
  stop_case pipeline-sigterm TERM pid "run.sh: the run was interrupted: SIGTERM" "started launch" \
    PATH="$scratch/bin-blocking-launch:$PATH" -- --frames 1 deep/er/out
  # SIGHUP (a closed terminal) to run.sh during the main job: the main job gets it, says so once and removes its output;
  # run.sh waits for it and adds nothing.
  stop_case pipeline-sighup HUP pid "run.sh: the run was interrupted: SIGHUP" "started launch" \
    PATH="$scratch/bin-blocking-launch:$PATH" -- --frames 1 deep/er/out
  # The folder the output is made in moved away during a pipeline: the stopped run still removes its unfinished
  # output, there.
  stop_case moved-away TERM pid "run.sh: the run was interrupted: SIGTERM" \
    'started launch && mv deep/er "$scratch/moved-er"' PATH="$scratch/bin-blocking-launch:$PATH" -- --frames 1 \
    deep/er/out
  [ -z "$(find "$scratch/moved-er" -name '.*part*')" ] ||
    { echo "FAIL moved-away: left in the moved folder: $(ls -A "$scratch/moved-er")"; failures=$((failures + 1)); }
  # The folder the output is made in moved away during a pipeline, which then fails (a stand-in gst-launch-1.0 that
  # moves it): besides the pipeline's failure, a line of its own says what happened; nothing is left in the moved
  # folder.
  mkdir -p "$scratch/bin-moving-launch" "$scratch/work-moved-mid-run"
  printf '#!/bin/sh\nmv "%s/work-moved-mid-run/deep/er" "%s/moved-mid-run"\nexit 1\n' "$scratch" "$scratch" \
    >"$scratch/bin-moving-launch/gst-launch-1.0"
  chmod +x "$scratch/bin-moving-launch/gst-launch-1.0"
  (cd "$scratch/work-moved-mid-run" && PATH="$scratch/bin-moving-launch:$PATH" "$tree/run.sh" --frames 1 deep/er/out \
    >/dev/null 2>"$scratch/moved-mid-run.err")
  status=$?
  moved_line="run.sh: the unfinished output of deep/er/out is gone: its folder was moved or removed during the run"
  if [ "$status" -ne 1 ] || ! grep -qxF "$moved_line" "$scratch/moved-mid-run.err" ||
    [ -n "$(find "$scratch/moved-mid-run" -name '.*part*')" ]; then
    echo "FAIL moved-mid-run: status $status, standard error: $(cat "$scratch/moved-mid-run.err")"
    failures=$((failures + 1))
  fi
  # run.sh killed (SIGKILL) during the main job: the main job and its pipeline end, the main job removing what it
  # wrote.
  stop_case pipeline-sigkill KILL pid "run.sh: the run was interrupted: run.sh was killed" \
    'compgen -G "deep/er/.out.part-*/frame_000.png" >/dev/null' -- --frames 1000 deep/er/out
  # run.sh ended by one of them during the main job: the main job stops its pipeline and removes its output, and names
  # the signal run.sh got, though it got SIGTERM.
  for signal in USR2 QUIT USR1 ALRM; do
    stop_case "pipeline-sig${signal,,}" "$signal" pid "run.sh: the run was interrupted: SIG$signal" "started launch" \
      PATH="$scratch/bin-blocking-launch:$PATH" -- --frames 1 deep/er/out
  done
  # run.sh killed with its process group during the main job: the main job, a step of its own group, stops its
  # pipeline and removes its output.
  stop_case pipeline-run-group-sigkill KILL group "run.sh: the run was interrupted: run.sh was killed" "started launch" \
    PATH="$scratch/bin-blocking-launch:$PATH" -- --frames 1 deep/er/out
fi
if in_group display; then
  # The main job alone, its display pipeline (norva_frames) stopped at its first images.
  cli_command=("$tree/scripts/main_job.sh" "$build")
  stop_case display-ctrl-c INT group "run.sh: the run was interrupted: SIGINT" \
    'compgen -G "deep/.out.part-*/frame_000.png" >/dev/null' -- --frames 1000 deep/out
  stop_case display-sigterm TERM pid "run.sh: the run was interrupted: SIGTERM" \
    'compgen -G ".out.part-*/frame_000.png" >/dev/null' -- --frames 1000 out
  stop_case display-sighup HUP pid "run.sh: the run was interrupted: SIGHUP" \
    'compgen -G ".out.part-*/frame_000.png" >/dev/null' -- --frames 1000 out
  # The main job alone ended by each other signal that would end it while its display pipeline starts (its log made,
  # its GStreamer about to write the registry into the unfinished output): the pipeline ends first, then the output
  # goes, and nothing writes into it after.
  for signal in QUIT USR1 USR2 PIPE ALRM VTALRM PROF XCPU RTMIN; do
    stop_case "starting-sig${signal,,}" "$signal" pid "run.sh: the run was interrupted: SIG$signal" \
      'compgen -G ".out.part-*/display.log" >/dev/null' -- --frames 1000 out
  done
fi
if in_group killed; then
  # The main job alone killed (SIGKILL) while its display pipeline starts: its pipeline ends with it and what it made
  # is removed once that has ended.
  cli_command=("$tree/scripts/main_job.sh" "$build")
  stop_case starting-sigkill KILL pid "" 'compgen -G "deep/.out.part-*/display.log" >/dev/null' -- --frames 1000 deep/out
  # Killed with its whole process group (`timeout -s KILL`, `kill -KILL -- -PGID`): what removes its output is not of
  # that group, and once the group has ended nothing is left, whether a pipeline was starting or running.
  stop_case starting-group-sigkill KILL group "" 'compgen -G "deep/.out.part-*/display.log" >/dev/null' -- \
    --frames 1000 deep/out
  # Killed with its whole group the instant its unfinished output is made (the job stops itself there, a test's hook):
  # nothing is left either.
  stop_case output-made-group-sigkill KILL group "" \
    'compgen -G "deep/.out.part-*" >/dev/null && [[ "$(ps -o stat= -p "$run_pid")" == T* ]]' \
    NORVA_TEST_STOP_AFTER_OUTPUT_FOLDER=1 -- --frames 1 deep/out
  stop_case pipeline-group-sigkill KILL group "" "started launch" PATH="$scratch/bin-blocking-launch:$PATH" -- \
    --frames 1 deep/er/out
fi

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
