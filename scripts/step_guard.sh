#!/usr/bin/env bash
# step_guard.sh PARENT COMMAND...: the leader of the process group of a step (norva_step in scripts/steps.sh),
# started through `setpriv --pdeathsig USR1` by the script whose pid is PARENT. Runs COMMAND in the group and exits
# with its status. The signals the script sends to the group (SIGINT, SIGTERM, SIGHUP) reach COMMAND and all it
# started directly; the guard ignores them and waits on, so that the script's wait ends once COMMAND has cleaned up,
# with COMMAND's own status (a main job that said why it stopped: the script says nothing more). When the script is
# gone, however it ended (SIGKILL too), the kernel sends the guard SIGUSR1 and the guard sends SIGTERM to the whole
# group: a step does not run on, nor leave its output, after the script that would have stopped it or removed what it
# wrote.
parent=$1
shift
# Ignored rather than trapped: a `wait` that a trapped signal interrupts can lose the status of a command that ends at
# the same moment.
trap '' INT TERM HUP
# Nobody waits for the guard any more: it goes at once.
trap 'kill -TERM -- "-$$" 2>/dev/null; exit 1' USR1
# The death signal holds from the moment setpriv set it: a parent gone before then is no longer this one's parent.
[ "$PPID" = "$parent" ] || exit 1
# COMMAND with the handling of signals a command in the foreground of a script has: bash would start it in the
# background ignoring SIGINT and SIGQUIT, and it would inherit the guard's ignoring of SIGTERM and SIGHUP.
env --default-signal=INT,QUIT,TERM,HUP "$@" &
wait "$!"
