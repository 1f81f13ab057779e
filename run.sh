#!/usr/bin/env bash
# Release build, then the main job (scripts/main_job.sh): a generated test chart played through the norvasrc
# GStreamer element with gst-launch-1.0 on the simulated platform in paced mode, written as PNG images and a
# YUV4MPEG2 stream. Arguments go to the main job (see ./run.sh --help); a relative output folder is relative to
# where you are. A wrong command line, environment or output folder is refused before anything is installed or built.
set -euo pipefail
root=$(cd -- "$(dirname -- "$0")" && pwd)
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
# shellcheck source=scripts/checks.sh
source "$root/scripts/checks.sh"
fail() { # status what why
  echo "run.sh: $2: $3" >&2
  exit "$1"
}
# SIGINT, SIGTERM, SIGHUP or any other signal that would end the run: the build is stopped (SIGTERM to it and all it
# started), or the main job gets SIGINT, SIGTERM or SIGHUP as it came, SIGTERM for the others (the leader of its
# process group, scripts/step_guard.sh, takes SIGUSR1 for the end of run.sh): it stops its pipelines and removes
# what it wrote, and says why, naming the signal run.sh got; the run fails (status 1).
stop() { # signal
  trap '' "${norva_stop_signals[@]}"
  local forward=TERM
  case $1 in SIGINT | SIGTERM | SIGHUP) forward=${1#SIG} ;; esac
  # The main job names the stop by the signal's name that run.sh leaves in their unnamed file.
  if [ "$main_job" -eq 1 ]; then
    printf '%s\n' "$1" >&"$stop_fd"
    norva_stop_steps "$forward"
  else
    norva_stop_steps TERM
  fi
  # The main job, when it was running, has said why it stopped (status 1), or it had finished (0).
  if [ "$main_job" -eq 1 ] && { [ "$norva_step_status" = 0 ] || [ "$norva_step_status" = 1 ]; }; then
    exit "$norva_step_status"
  fi
  echo "run.sh: the run was interrupted: $1" >&2
  exit 1
}
main_job=0
norva_trap_stops stop

# The main job's checks of its command line and output folder, before anything else: the folder is made as the main
# job will make it (so the system's own refusals show too) and removed again.
norva_job_command_line "$@"
if [ "$help" -eq 1 ]; then
  exec "$root/scripts/main_job.sh" "$root/build/release" --help
fi
(
  work=""
  created=()
  trap norva_output_cleanup EXIT
  norva_output_folder "$folder"
)

source "$root/scripts/deps.sh"
norva_install_deps

log=$(mktemp)
trap 'rm -f "$log"' EXIT
norva_build "$log" "$root/build/release" "$(nproc)" norvasrc norva_scene norva_frames
rm -f "$log"
trap - EXIT
# Run as a step (not exec'd), so that a signal before the main job has set up its own handling still ends the run
# with status 1.
# The signal that stops the run, for the main job to name: a file without a name that the main job inherits open
# (NORVA_RUN_STOP_FD), gone with the last process that holds it, however they end.
stop_file=$(mktemp)
exec {stop_fd}<>"$stop_file"
rm -f "$stop_file"
export NORVA_RUN_STOP_FD=$stop_fd
status=0
main_job=1
norva_step "" "$root/scripts/main_job.sh" "$root/build/release" "$@" || status=$?
exit "$status"
