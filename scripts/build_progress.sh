#!/usr/bin/env bash
# build_progress.sh LOG WHAT COMMAND...: runs a build command with all it prints into the file LOG, and prints
# "WHAT: N %" each time the build's own percentage on a line of work (make's "[ 45%] Building ...", ninja's
# "[12/345] ..."; not make's "Built target" lines, which an up-to-date build prints too) reaches a new tenth: at most
# eleven lines, whatever the build prints. Exit status: the command's. Run by norva_build (scripts/steps.sh).
set -o pipefail
log=$1
what=$2
shift 2
exec 3>&1
tenth=-1
"$@" 2>&1 | while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line"
  if [[ "$line" =~ ^\[\ *([0-9]+)%\]\ (.*) ]] && [[ "${BASH_REMATCH[2]}" != "Built target "* ]]; then
    percent=${BASH_REMATCH[1]}
  elif [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\  ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
    percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
  else
    continue
  fi
  percent=$((10#$percent))
  if [ $((percent / 10)) -gt "$tenth" ]; then
    tenth=$((percent / 10))
    echo "$what: $percent %" >&3
  fi
done >"$log"
