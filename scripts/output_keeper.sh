#!/usr/bin/env bash
# output_keeper.sh PARENT FOLDER NAME [CREATED...]: started by the main job (norva_output_keeper in scripts/checks.sh)
# through `setpriv --pdeathsig URG`, in a process group of its own, before anything of its output is made. It makes
# the folders CREATED missing on the way (outermost first) and WORK, the job's unfinished output, a new folder
# .NAME.part-XXXXXXXX in FOLDER, and answers on its standard output, a NUL after it: "made WORK" (its absolute path)
# or "no WHY" (the system's reason). Being the one that made them, it knows what is the job's whatever instant the
# job is killed at, and touches nothing else. It waits for the job to end, however it ends (SIGKILL too, which the
# job cannot answer); then, once every step the job started has ended (their guards, scripts/step_guard.sh, end
# only once their whole process group has), it removes WORK and the CREATED folders it made that are left empty, so
# that nothing of a killed job stays and nothing of its pipelines writes into its output after it was removed. A job
# that ended by itself has renamed its output into place or removed it already: nothing is left to remove then.
# The job's end comes as SIGURG, whose default is to be ignored: one that comes before this trap is set is not lost,
# as the parent is checked after it.
gone=0
trap 'gone=1' URG
# shellcheck source=steps.sh
source "$(dirname -- "$0")/steps.sh"
parent=$1 folder=$2 name=$3
shift 3
created=("$@")
# It runs in a process group of its own, so that a SIGKILL to the job's whole group leaves it to do its work; a stop
# sent to the session, or to it by mistake, is the job's to answer: this one waits on (its answer to a job gone
# meanwhile is lost, unsaid).
trap '' "${norva_stop_signals[@]}"
# Made by mkdir, as every folder of the run: the mode the umask gives (and the parent's default ACL), not the 0700 of
# mktemp. A name already taken is tried again with another suffix. Only what it made is kept in `created`.
made=0 reply="" work=""
for d in "${created[@]}"; do
  error=$(LC_ALL=C mkdir -- "$d" 2>&1) || { reply="no ${error##*: }" && break; }
  made=$((made + 1))
done
created=("${created[@]:0:made}")
tries=0
while [ -z "$reply" ]; do
  printf -v suffix '%04x%04x' $((RANDOM)) $((RANDOM))
  if error=$(LC_ALL=C mkdir -- "$folder/.$name.part-$suffix" 2>&1); then
    work=$(cd -- "$folder/.$name.part-$suffix" && pwd)
    reply="made $work"
  elif [[ "$error" != *"File exists" ]] || [ $((++tries)) -ge 100 ]; then
    reply="no ${error##*: }"
  fi
done
# The folder the output was made in, held open: found there even when it is moved meanwhile. Opened before the answer:
# the job may remove what it made (a stop) as soon as it has it, before this one runs again on a busy machine.
parent_fd=""
[ -z "$work" ] || { exec {parent_fd}<"${work%/*}"; } 2>/dev/null || parent_fd=""
printf '%s\0' "$reply" 2>/dev/null
exec >/dev/null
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
if [ -n "$work" ]; then
  at=$work
  [ -z "$parent_fd" ] || [ ! -d "/proc/$BASHPID/fd/$parent_fd" ] || at="/proc/$BASHPID/fd/$parent_fd/${work##*/}"
  if [ -e "$at" ]; then
    error=$(LC_ALL=C rm -rf -- "$at" 2>&1) || echo "run.sh: cannot remove the unfinished output $work: ${error##*: }" >&2
  fi
fi
for ((i = ${#created[@]} - 1; i >= 0; i--)); do rmdir -- "${created[$i]}" 2>/dev/null || true; done
