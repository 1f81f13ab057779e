# shellcheck shell=bash disable=SC2034
# Sourced by run.sh, scripts/main_job.sh and scripts/calibrate.sh (scripts/rss_soak.sh for its stops alone): the long
# steps of a run (the build, the main job, the pipelines) run as background jobs that the script waits for, so that a
# signal to the script (SIGINT, SIGTERM) is handled at once rather than when the step ends, and the step can be
# stopped then. A step never outlives the script that started it: when the script is gone, even killed by SIGKILL, the
# step gets SIGTERM (step_guard.sh).
norva_scripts=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

# The signals that end a process by default and come from outside it (not a fault of the process itself, such as
# SIGSEGV, nor SIGABRT): the tools take them all as a stop, and so do the scripts (norva_trap_stops). The real-time
# ones by their numbers (a name each would cost a process per signal).
norva_stop_signals=(INT TERM HUP QUIT USR1 USR2 PIPE ALRM STKFLT XCPU XFSZ VTALRM PROF IO PWR)
read -r -d '' norva_rtmin norva_rtmax < <(kill -l RTMIN RTMAX) || true
for ((norva_n = norva_rtmin; norva_n <= norva_rtmax; norva_n++)); do norva_stop_signals+=("$norva_n"); done
unset norva_n norva_rtmin norva_rtmax

# norva_trap_stops FUNCTION: each of them calls `FUNCTION SIG<name>`; the name of a real-time one is found when it
# comes.
norva_trap_stops() {
  local signal
  for signal in "${norva_stop_signals[@]}"; do
    if [[ $signal == [0-9]* ]]; then
      # shellcheck disable=SC2064 # the signal's number, fixed now
      trap "$1 SIG\$(kill -l $signal)" "$signal"
    else
      # shellcheck disable=SC2064 # the signal's name, fixed now
      trap "$1 SIG$signal" "$signal"
    fi
  done
}

# norva_step LOG COMMAND...: runs the command, its output and errors into the file LOG (empty: the script's own),
# and waits for it; returns its status. The command runs in a process group of its own, with the processes it
# starts: norva_stop_steps stops them as a whole, a terminal's Ctrl-C reaches the script alone, and the command keeps
# the default handling of SIGINT (a background job without a process group of its own would ignore it). The group's
# leader is scripts/step_guard.sh, which the kernel tells when this shell ends. The call itself takes no
# redirection: a signal handler that runs during the wait writes where the script writes.
norva_step() {
  local log=$1
  shift
  local guard=(setpriv --pdeathsig USR1 -- bash "$norva_scripts/step_guard.sh" "$BASHPID")
  set -m
  if [ -n "$log" ]; then "${guard[@]}" "$@" </dev/null >"$log" 2>&1 & else "${guard[@]}" "$@" </dev/null & fi
  set +m
  local status=0
  wait "$!" || status=$?
  return "$status"
}

# norva_stop_steps SIGNAL: sends SIGNAL (TERM, INT) to the process group of every step still running and waits for
# it; norva_step_status is then the status of the last one (empty when none was running).
norva_stop_steps() {
  local pid
  norva_step_status=""
  for pid in $(jobs -p); do
    kill "-$1" -- "-$pid" 2>/dev/null || kill "-$1" "$pid" 2>/dev/null || true
    norva_step_status=0
    wait "$pid" 2>/dev/null || norva_step_status=$?
  done
}

# norva_build LOG BUILD_DIR JOBS TARGET...: configures BUILD_DIR as the project's Release build and builds the
# targets with JOBS jobs, each a step whose output goes into the file LOG, and says what it does: a line as it
# configures, then the build's own percentage each time it reaches a new tenth (a build with nothing to do prints
# none). A failure shows LOG and ends the script through its `fail`.
norva_build() {
  local log=$1 build=$2 jobs=$3 root
  shift 3
  root=$(dirname -- "$norva_scripts")
  local shown=${build#"$root/"} targets
  printf -v targets '%s, ' "$@"
  echo "Configuring the Release build in $shown"
  if ! norva_step "$log" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVA_WERROR=ON \
    -DNORVA_BUILD_TESTS=OFF -DNORVA_BUILD_BENCH=OFF; then
    cat "$log"
    fail 1 "the Release build could not be configured" "see CMake's messages above"
  fi
  if ! norva_step "" bash "$norva_scripts/build_progress.sh" "$log" "Building ${targets%, } in $shown" \
    cmake --build "$build" -j"$jobs" --target "$@"; then
    cat "$log"
    fail 1 "the Release build failed" "see the compiler's messages above"
  fi
}
