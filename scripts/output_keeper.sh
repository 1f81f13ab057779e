#!/usr/bin/env bash
# output_keeper.sh PARENT WORK [CREATED...]: started by the main job (norva_output_keeper in scripts/checks.sh) through
# `setpriv --pdeathsig URG`, in a process group of its own, once its unfinished output WORK is made, with the parent folders CREATED it made for it
# (outermost first). It waits for the job to end, however it ends (SIGKILL too, which the job cannot answer); then,
# once every step the job started has ended (their guards, scripts/step_guard.sh, end only once their whole process
# group has), it removes WORK and the CREATED folders left empty, so that nothing of a killed job stays and nothing of
# its pipelines writes into its output after it was removed. A job that ended by itself has renamed its output into
# place or removed it already: nothing is left to remove then.
# The job's end comes as SIGURG, whose default is to be ignored: one that comes before this trap is set is not lost,
# as the parent is checked after it.
gone=0
trap 'gone=1' URG
# shellcheck source=steps.sh
source "$(dirname -- "$0")/steps.sh"
parent=$1 work=$2
shift 2
created=("$@")
# It runs in a process group of its own, so that a SIGKILL to the job's whole group leaves it to do its work; a stop
# sent to the session, or to it by mistake, is the job's to answer: this one waits on.
trap '' "${norva_stop_signals[@]}"
# The folder the output was made in, held open: found there even when it is moved meanwhile.
exec {parent_fd}<"$(dirname -- "$work")"
# The parent now (the process that adopts an orphan once the job has gone).
read -r stat <"/proc/$BASHPID/stat"
read -r -a fields <<<"${stat##*) }"
[ "${fields[1]}" = "$parent" ] || gone=1
# The sleeper ignores what this one ignores: SIGKILL ends it.
sleep infinity &
sleeper=$!
while [ "$gone" -eq 0 ]; do wait "$sleeper"; done
# Reaped here, where the shell's word of a job killed goes nowhere.
{
  kill -KILL "$sleeper"
  wait "$sleeper"
} 2>/dev/null

# guards_left: true while a guard of one of the job's steps runs.
guards_left() {
  local f args
  for f in /proc/[0-9]*/cmdline; do
    mapfile -d '' -t args 2>/dev/null <"$f" || continue
    [ "${#args[@]}" -ge 3 ] && [ "${args[1]##*/}" = step_guard.sh ] && [ "${args[2]}" = "$parent" ] && return 0
  done
  return 1
}
# Each guard ends within its own bound once its group is told to end; this wait is bounded by theirs.
for ((i = 0; i < 600; i++)); do
  guards_left || break
  sleep 0.1
done
at="/proc/$BASHPID/fd/$parent_fd/${work##*/}"
[ -d "/proc/$BASHPID/fd/$parent_fd" ] || at=$work
if [ -e "$at" ]; then
  error=$(LC_ALL=C rm -rf -- "$at" 2>&1) || echo "run.sh: cannot remove the unfinished output $work: ${error##*: }" >&2
fi
for ((i = ${#created[@]} - 1; i >= 0; i--)); do rmdir -- "${created[$i]}" 2>/dev/null || true; done
