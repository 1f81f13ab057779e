#!/usr/bin/env bash
# The calibration tool stopped by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE (sent, or met by its writing to a reader
# gone) at a few moments (its output's temporary folder just made, during a capture of the dark frame, between two
# lights): it ends as the signal ends a process, with one closing line, and leaves nothing of its own: no temporary
# folder, no parent folder it made, no scratch file, an earlier calibration in the output folder as it was; stopped
# while it moves its files in (waiting for another writing's lock), it ends at once with the earlier calibration.
# Frames are paced (NORVA_SIM_PACED_FPS), so that a calibration lasts long after each moment is reached.
# Usage: calibration_stop_test.sh <norva_calibrate>
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
main_job_setup
# SIGQUIT leaves no core in the work folders.
ulimit -c 0

# The tool finds the element in itself and takes the core elements from a registry of the test's own.
mkdir -p "$scratch/plugins"
ln -s "$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstcoreelements.so" "$scratch/plugins/"
export GST_REGISTRY="$scratch/registry.bin" GST_PLUGIN_SYSTEM_PATH_1_0="" GST_PLUGIN_PATH_1_0="$scratch/plugins"
export GST_REGISTRY_FORK=no NORVA_SIM_PACED_FPS=2
unset NORVA_SIM_SENSORS NORVA_SIM_ILLUMINANT NORVA_SIM_LIGHT NORVA_SIM_SCENE NORVA_LOG_LEVEL LD_PRELOAD
cli_command=("$tool" --mode 3 --temperatures 3000,6500)
# A command stopped by a signal here ends by that signal.
stop_status=signal

# calibration_stop NAME SIGNAL TARGET READY [env VAR=VALUE...] -- ARGS...: stop_case with the scratch folder of the
# tool (TMPDIR) inside the work folder, so that what it leaves there counts too.
calibration_stop() {
  local name=$1 signal=$2
  mkdir -p "$scratch/work-$name/tmp"
  stop_case "$name" "$signal" "$3" "norva_calibrate: the calibration was interrupted: SIG$signal" "$4" \
    TMPDIR="$scratch/work-$name/tmp" "${@:5}"
}

# The output's temporary folder made, beside the output folder and its parents made on the way.
calibration_stop folder-sigterm TERM pid 'compgen -G "deep/er/out.norva_calibrate-unfinished-*" >/dev/null' -- deep/er/out
# The dark frame being captured (its first setup used, the second written), into a folder holding an earlier
# calibration: the temporary folder is inside it.
mkdir -p "$scratch/work-capture-ctrl-c/out/ov4689"
touch "$scratch/work-capture-ctrl-c/out/ov4689.txt" "$scratch/work-capture-ctrl-c/out/ov4689/lsh_3000K.lsh"
calibration_stop capture-ctrl-c INT group 'compgen -G "tmp/norva_calibrate.*/measure.txt" >/dev/null' -- out
# The first light measured (its lines printed), the second being measured.
calibration_stop light-sighup HUP pid 'grep -q "chart at" "$scratch/light-sighup.out"' -- deep/out
calibration_stop light-sigquit QUIT pid 'grep -q "chart at" "$scratch/light-sigquit.out"' -- deep/out
calibration_stop light-sigpipe PIPE pid 'grep -q "chart at" "$scratch/light-sigpipe.out"' -- deep/out

# Its output read by `head -1`, which ends after the first line: the next line the tool prints meets a pipe nobody
# reads (SIGPIPE comes to the thread that wrote). The tool stops there as on any stop, leaving nothing of its own
# and the earlier calibration as it was, and ends by SIGPIPE.
reader_gone() {
  local name=reader-gone work="$scratch/work-reader-gone" problems=()
  mkdir -p "$work/out/ov4689" "$work/tmp"
  echo earlier >"$work/out/ov4689.txt"
  echo earlier >"$work/out/ov4689/lsh_3000K.lsh"
  local before
  before=$(cd "$work" && find . | sort)
  (cd "$work" && exec setsid bash -c 'TMPDIR="$1" "${@:2}" 2>"$0.err" | head -1 >"$0.out"; echo "${PIPESTATUS[0]}" >"$0.status"' \
    "$scratch/$name" "$work/tmp" "${cli_command[@]}" out) &
  local run_pid=$!
  wait_until 600 eval '! process_running "$run_pid"' || problems+=("still running after 600 s")
  session_processes "$run_pid" | xargs -r kill -KILL 2>/dev/null
  kill -KILL "$run_pid" 2>/dev/null
  wait "$run_pid"
  local got
  got=$(cat "$scratch/$name.status" 2>/dev/null)
  [ "$got" = 141 ] || problems+=("exit status ${got:-none}, expected 141")
  [ "$(messages_of "$scratch/$name.err")" = "norva_calibrate: the calibration was interrupted: SIGPIPE" ] ||
    problems+=("standard error: $(cat "$scratch/$name.err")")
  [ "$(cd "$work" && find . | sort)" = "$before" ] ||
    problems+=("left behind: $(cd "$work" && find . | sort | tr '\n' ' ')")
  [ "$(cat "$work/out/ov4689.txt" "$work/out/ov4689/lsh_3000K.lsh")" = "earlier
earlier" ] || problems+=("the earlier calibration changed")
  report_case "$name"
}
reader_gone

# SIGINT or SIGQUIT while the files are moved in: the setup file it replaces has a second name, so it is written in
# place, and a lock of another writer (an open file description's lock of the byte writers lock) holds that writing.
# The stop ends the wait at once, while the lock is still held: the tool ends by the signal, saying that nothing was
# moved in, and the folder holds the earlier calibration (both names of the setup file, and the grid), nothing else.
commit_stop() { # SIGNAL
  local signal=$1 name work problems=()
  name=commit-sig${signal,,}
  work="$scratch/work-$name"
  mkdir -p "$work/out/ov4689" "$work/tmp"
  echo earlier >"$work/out/ov4689.txt"
  echo earlier >"$work/out/ov4689/lsh_3000K.lsh"
  ln "$work/out/ov4689.txt" "$work/out/second-name.txt"
  local before
  before=$(cd "$work/out" && find . | sort)
  python3 - "$work/out/ov4689.txt" "$work/release" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0x7ffffffffffffffe, 1, 0))
open(sys.argv[2] + ".held", "w").close()
for _ in range(6000):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.1)
PY
  local holder=$!
  wait_until 60 test -e "$work/release.held" || problems+=("the lock was not taken")
  (cd "$work" && exec setsid env -u NORVA_SIM_PACED_FPS TMPDIR="$work/tmp" "${cli_command[@]}" out \
    >"$scratch/$name.out" 2>"$scratch/$name.err") &
  local run_pid=$!
  if ! wait_until 600 grep -q "waiting for another writing of" "$scratch/$name.err"; then
    problems+=("never reached the commit: $(tail -3 "$scratch/$name.err")")
  else
    kill "-$signal" "$run_pid"
    # The lock is still held: only the stop can end the wait.
    wait_until 120 eval '! process_running "$run_pid"' || problems+=("the stop did not end the wait for the lock")
  fi
  touch "$work/release"
  wait_until 300 eval '! process_running "$run_pid"' || problems+=("still running 300 s after $signal")
  kill -KILL "$run_pid" 2>/dev/null
  wait "$run_pid"
  local got=$?
  wait "$holder"
  local status=$((128 + $(kill -l "$signal")))
  [ "$got" -eq "$status" ] || problems+=("exit status $got, expected $status")
  local expected
  expected="waiting for another writing of out/ov4689.txt to end ...
norva_calibrate: the calibration was interrupted: SIG$signal; nothing was moved into out: it holds what it held before"
  [ "$(messages_of "$scratch/$name.err")" = "$expected" ] || problems+=("standard error: $(cat "$scratch/$name.err")")
  ! grep -q "^wrote" "$scratch/$name.out" || problems+=("it says it wrote: $(tail -2 "$scratch/$name.out")")
  [ "$(cd "$work/out" && find . | sort)" = "$before" ] ||
    problems+=("the folder holds: $(cd "$work/out" && find . | sort | tr '\n' ' ')")
  [ "$(cat "$work/out/ov4689.txt" "$work/out/second-name.txt" "$work/out/ov4689/lsh_3000K.lsh")" = "earlier
earlier
earlier" ] || problems+=("the earlier calibration changed")
  [ -z "$(find "$work/tmp" -mindepth 1)" ] || problems+=("left behind: $(find "$work/tmp" -mindepth 1)")
  report_case "$name"
}
commit_stop INT
commit_stop QUIT

# A stop as the files are in: strace sends SIGTERM as the tool ends the taking of its stop signals (the signal that
# wakes that thread), so that it comes with the wake, after the move. The tool says what it wrote, that the
# calibration was written before the stop, and ends by it.
written_stop() {
  local name=written-sigterm work="$scratch/work-written-sigterm" problems=()
  if ! command -v strace >/dev/null; then
    echo "$name: skipped (no strace)"
    return
  fi
  mkdir -p "$work/out" "$work/tmp"
  (cd "$work" && exec setsid env -u NORVA_SIM_PACED_FPS TMPDIR="$work/tmp" strace -f -qq -o /dev/null -e trace=tgkill \
    -e inject=tgkill:signal=SIGTERM:when=1 "${cli_command[@]}" out >"$scratch/$name.out" 2>"$scratch/$name.err") &
  local run_pid=$!
  wait_until 600 eval '! process_running "$run_pid"' || problems+=("still running after 600 s")
  kill -KILL "$run_pid" 2>/dev/null
  wait "$run_pid"
  local got=$?
  [ "$got" -eq 143 ] || problems+=("exit status $got, expected 143")
  grep -q "^wrote out/ov4689.txt" "$scratch/$name.out" || problems+=("no line of what it wrote: $(tail -2 "$scratch/$name.out")")
  [ "$(messages_of "$scratch/$name.err")" = "norva_calibrate: the new calibration was written before SIGTERM ended the run" ] ||
    problems+=("standard error: $(cat "$scratch/$name.err")")
  [ -s "$work/out/ov4689.txt" ] || problems+=("no setup file")
  report_case "$name"
}
written_stop

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
