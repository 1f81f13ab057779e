#!/usr/bin/env bash
# The calibration tool stopped by SIGINT, SIGTERM or SIGHUP at a few moments (its output's temporary folder just made,
# during a capture of the dark frame, between two lights): it ends as the signal ends a process, with one closing
# line, and leaves nothing of its own: no temporary folder, no parent folder it made, no scratch file, an earlier
# calibration in the output folder as it was. Frames are paced (NORVA_SIM_PACED_FPS), so that a calibration lasts
# long after each moment is reached.
# Usage: calibration_stop_test.sh <norva_calibrate>
set -uo pipefail
tool=$(realpath "$1")
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
main_job_setup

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

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
