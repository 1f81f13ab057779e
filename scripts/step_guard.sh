#!/usr/bin/env bash
# step_guard.sh PARENT COMMAND...: the leader of the process group of a step (norva_step in scripts/steps.sh),
# started through `setpriv --pdeathsig USR1` by the script whose pid is PARENT. Runs COMMAND in the group and exits
# with its status. The signals the script sends to the group (SIGINT, SIGTERM, SIGHUP) reach COMMAND and all it
# started directly; the guard ignores them and waits on, so that the script's wait ends once COMMAND has cleaned up,
# with COMMAND's own status (a main job that said why it stopped: the script says nothing more). When the script is
# gone, however it ended (SIGKILL too), the kernel sends the guard SIGUSR1 and the guard sends SIGTERM to the whole
# group and ends once the group has: a step does not run on, nor leave its output, after the script that would have stopped it or removed what it
# wrote.
parent=$1
shift
# Ignored rather than trapped: a `wait` that a trapped signal interrupts can lose the status of a command that ends at
# the same moment.
trap '' INT TERM HUP
# find_others: `others` gets the processes of the group other than the guard that run (not zombies). No subshell: it
# would be one of them.
find_others() {
  local f stat fields
  others=()
  for f in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$f" || continue
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[2]}" = "$$" ] && [ "${stat%% *}" != "$$" ] && [ "${fields[0]}" != Z ] && others+=("${stat%% *}")
  done
}
# Nobody waits for the guard any more: the group is told to end, and the guard ends once it has (SIGKILL to what is
# left after 10 s), so that what waits for the guards (scripts/output_keeper.sh) knows that nothing of the step runs.
# The script ended without a word to its step (SIGKILL): where it leaves the name of a signal for the step
# (NORVA_RUN_STOP_FD, run.sh's), the guard leaves "killed", so that the step names no signal nobody sent.
orphaned() {
  if [[ ${NORVA_RUN_STOP_FD:-} =~ ^[0-9]+$ ]]; then
    printf 'killed\n' 2>/dev/null 1>&"$NORVA_RUN_STOP_FD" || true
  fi
  kill -TERM -- "-$$" 2>/dev/null
  local i
  for ((i = 0; i < 100; i++)); do
    find_others
    [ "${#others[@]}" -gt 0 ] || exit 1
    sleep 0.1
  done
  kill -KILL "${others[@]}" 2>/dev/null
  exit 1
}
trap orphaned USR1
# The death signal holds from the moment setpriv set it: a parent gone before then is no longer this one's parent.
[ "$PPID" = "$parent" ] || exit 1
# COMMAND with the handling of signals a command in the foreground of a script has: bash would start it in the
# background ignoring SIGINT and SIGQUIT, and it would inherit the guard's ignoring of SIGTERM and SIGHUP.
env --default-signal=INT,QUIT,TERM,HUP "$@" &
wait "$!"
