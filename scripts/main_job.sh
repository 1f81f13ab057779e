#!/usr/bin/env bash
# The main job on a build: plays the test chart through the norvasrc GStreamer element on the simulated platform,
# first as the default sensor of the simulated board sees it under a warm light, with auto exposure, white balance
# and lens shading on and the sensor's calibrated setup file (one CSV line per frame, and the frame from which the
# loops settled), then as the data generator plays it. Each part writes PNG images and a YUV4MPEG2 stream. ./run.sh
# builds Release and runs it.
#   main_job.sh BUILD_DIR [--help] [--frames N] [--] [output-folder]
# Every failure ends with one line on standard error, "run.sh: WHAT: WHY". SIGINT, SIGTERM, SIGHUP or any other signal
# that would end it stops the run (and the pipeline running) and leaves nothing behind; so does the end of run.sh,
# when it started the job, even by SIGKILL (the job then gets SIGTERM), and the job's own SIGKILL, alone or with its
# whole process group (its pipeline ends, then what it made is removed). Exit status: 0 done, 1 the run failed or was stopped
# or the output folder cannot be used (a file of its name, a folder that is not empty, one the system refuses), 2 wrong
# command line or environment.
set -euo pipefail

root=$(cd -- "$(dirname -- "$0")/.." && pwd)
build=${1:?usage: main_job.sh BUILD_DIR [arguments of run.sh]}
shift
# The pipelines run from the repository's root: the build's folders by absolute paths.
if [ -d "$build" ]; then build=$(cd -- "$build" && pwd); fi
frames=90
fps=30
# Part 1: the default sensor of the simulated board, its full frame shown at a quarter of its size, under a warm
# light that white balance must correct, with the setup file calibrated on it. That file names its lens-shading grids
# relative to the repository's root: the pipelines run from there.
sensor=OV4689_0
sensor_width=2688
sensor_height=1520
sensor_out_width=672
sensor_out_height=380
# The length of a frame of the sensor's mode 0 (its rows times its row time): its frames come no faster, whatever the
# paced rate.
sensor_frame_us=32947
illuminant=3000
sensor_setup="$root/data/setup/ov4689.txt"
# Part 2: the data generator playing the chart written as a scene.
width=640
height=480
reference_setup="$root/data/setup/reference.txt"

fail() { # status what why
  # Whatever failed, a run whose unfinished output went away says so in a line of its own: the messages of the step
  # that met it name only a file that is missing.
  if [ -n "${work:-}" ] && [ "${done_ok:-0}" -eq 0 ] && [ "${stopping:-0}" -eq 0 ] && [ ! -d "$work" ]; then
    echo "run.sh: the unfinished output of $folder is gone: its folder was moved or removed during the run" >&2
  fi
  echo "run.sh: $2: $3" >&2
  exit "$1"
}

# shellcheck source=steps.sh
source "$root/scripts/steps.sh"
# shellcheck source=checks.sh
source "$root/scripts/checks.sh"
# shellcheck source=frames_account.sh
source "$root/scripts/frames_account.sh"
# What the run made (norva_output_folder): removed at its end unless it succeeded (the output folder then renamed
# into place).
work=""
created=()
done_ok=0
# SIGINT, SIGTERM, SIGHUP (a closed terminal) or any other signal that would end the job (SIGQUIT, SIGPIPE, SIGUSR1,
# SIGALRM...) at any moment: the pipeline running is stopped, and once it has ended what the run made is removed
# (the EXIT trap), so that nothing of the run writes into it after; status 1.
stop() { # signal
  trap '' "${norva_stop_signals[@]}"
  stopping=1
  norva_stop_steps TERM
  # run.sh passes any signal but SIGINT, SIGTERM and SIGHUP on as SIGTERM, and leaves its name where
  # NORVA_RUN_STOP_FD says; killed (SIGKILL), it leaves nothing, and its step's guard (scripts/step_guard.sh) sends
  # SIGTERM after leaving "killed" there.
  local name=""
  if [ "$1" = SIGTERM ] && [[ ${NORVA_RUN_STOP_FD:-} =~ ^[0-9]+$ ]]; then
    read -r name 2>/dev/null </dev/fd/"$NORVA_RUN_STOP_FD" || true
  fi
  if [ "$name" = killed ]; then
    name="run.sh was killed"
  elif ! [[ $name =~ ^SIG[A-Z0-9+-]+$ ]]; then
    name=$1
  fi
  fail 1 "the run was interrupted" "$name"
}
trap norva_output_cleanup EXIT
norva_trap_stops stop

usage() {
  cat <<EOF
Usage: ./run.sh [--help] [--frames N] [--] [output-folder]

Builds the project (Release), then plays the test chart (grey ramp, neutral and colour patches, fine edges, a
clipped patch) through the norvasrc GStreamer element with the simulated platform in paced mode (frames at the
paced rate, ${fps} frames per second by default; never faster than the sensor mode's frames, one every
$(awk -v us="$sensor_frame_us" 'BEGIN { printf "%.1f ms, %.1f", us / 1000, 1e6 / us }') frames per second), in two parts:
 1. The sensor $sensor of the simulated board sees the chart under a ${illuminant} K light, with auto exposure,
    white balance and lens shading on (the setup file calibrated on it, ${sensor_setup#"$root/"}, whose grid
    files are named from the repository's root, where the pipelines run); its ${sensor_width}x${sensor_height}
    frame is shown at ${sensor_out_width}x${sensor_out_height}. The display pipeline runs through
    tools/norva_frames, which writes one CSV line per frame and prints how the loops settled in a line of the
    form "Settled at frame N: exposure E ms, gain G, T K, grey patch R/G/B": N is the first frame (from 0, as in
    frames.csv) from which exposure, brightness, colour temperature and patch colour stay near their last
    values, and the values are that frame's ("Not settled in F frames; frame L: ..." with the last frame's
    values when the loops are still moving at the end); the exposure and gain are the frame's own. Then the
    rate the frames came at, with the frames' own figures (their timestamps, durations and exposures): the
    typical (median) interval between two frames ("Frames came every L ms (R frames per second), the paced
    rate ..." or "..., not every P ms ..."), and what held them when they came slower than the paced rate:
    the sensor mode's frame length ("...: the sensor mode's frame length holds them"), exposures longer than
    a frame in a dim light ("The light is too dim for R frames per second: exposures of up to E ms stretch
    the frames to one every D ms ..."), or frames the pipeline or the device did not keep up with. Frames
    missed at the cold start, before frame 2, are said as that ("Missed M frames at the cold start, before
    frame F ..."): the first frames are made and encoded cold, on any machine. Frames missed after it mean a
    machine too busy for the rate ("Missed M frames in K of the N intervals: ...", with how long the frames
    took against their own lengths and what helps; README.md, "Missed frames").
 2. The data generator ("DOR Idazida") plays the chart written as a ${width}x${height} scene, with the
    project's reference setup file data/setup/reference.txt (limited-range encoder output, full-range display
    output).
Written into the output folder, the second part into its folder datagen/:
  frame_NNN.png              the display output (RGB), one PNG per frame (pngenc ! multifilesink)
  encoder.y4m                the encoder output (NV12) as a YUV4MPEG2 stream (4:2:0, y4menc)
  frames.csv                 part 1, per frame: frame (its number from 0), exposure_us and gain (the
                             exposure time and linear gain the frame was taken with: the sensor's when the
                             frame began, as it applied them in its whole rows and gain steps, from the
                             frame's exposure meta, not those auto exposure asked for after it), brightness
                             (the brightness meta), temperature_k (the measured colour temperature), focus
                             (the focus-value meta), patch_r, patch_g, patch_b (the mean 8-bit colour of the
                             grey patch of level 0.2 in the display output), time_us (the frame's timestamp
                             on the pipeline's clock) and duration_us (how long the frame lasted, as the
                             device reports it; never shorter than its exposure), in microseconds, and offset
                             (the buffer's offset: the device's count of its frames, a gap in it the frames
                             missed)
  datagen/scene.nrv, datagen/params.txt  the data generator's scene and its parameter file
                             (GST_NORVASRC_PARAMS_FILE)
  display.log, encoder.log   what each pipeline printed
The pipelines are printed; README.md shows how to run them by hand.

Arguments:
  output-folder     where to write; relative to the current directory; must not exist or be empty (a
                    symbolic link to an empty folder: that folder).
                    Default: \$NORVA_OUTPUT_DIR, else out/run-<date>-<time>.
  --frames N        frames of each pipeline, 1 to 1000 (default ${frames}).
  --                ends the options: an output folder whose name begins with '-' follows it.
  -h, --help        print this text and exit.

Environment:
  NORVA_PLATFORM    "sim" (the simulated platform, the default here) or "hw" (the ISP device).
  NORVA_OUTPUT_DIR  the output folder when none is given.
  NORVA_SIM_PACED_FPS  the paced mode's frame rate, frames per second from 1e-09 to 1000 (default ${fps}).
  NORVA_SIM_ILLUMINANT the colour temperature of the simulated light, kelvin from 2000 to 10000 (default here
                    ${illuminant}).
  NORVA_SIM_LIGHT   the level of the simulated light, a factor from 0 (darkness) to 100 (default 1).
  NORVA_SIM_SCENE   what the sensor sees: "chart" (the default) or "flat" (a flat field).
  NORVA_SIM_SENSORS the sensors on the simulated board, registry names separated by commas; $sensor among
                    them (default $sensor alone).

A wrong command line, environment or output folder is refused before anything is installed or built. The
run writes into a temporary folder beside the output folder and renames it when done: a failed run leaves
nothing behind, nor does a run stopped by SIGINT (Ctrl-C), SIGTERM, SIGHUP (a closed terminal) or any
other signal that would end it (SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM...), during the build too (it
says so), nor one whose ./run.sh or main job is killed (SIGKILL): the build, the job and its pipelines end
with it, and what the job made is removed once its pipeline has ended. Exit status: 0 done, 1 the run failed or
was stopped or the output folder cannot be used (a file of its name, a folder that is not empty, one the system
refuses), 2 wrong command line or environment.
EOF
}

# ---- command line (run.sh has checked it before its build) ----
norva_job_command_line "$@"
if [ "$help" -eq 1 ]; then
  usage
  exit 0
fi
export NORVA_PLATFORM=${NORVA_PLATFORM:-sim}
export NORVA_SIM_PACED_FPS=${NORVA_SIM_PACED_FPS:-$fps}
export NORVA_SIM_ILLUMINANT=${NORVA_SIM_ILLUMINANT:-$illuminant}

plugin_dir="$build/gst/plugin"
scene_tool="$build/tools/norva_scene"
frames_tool="$build/tools/norva_frames"
[ -f "$plugin_dir/libnorvasrc.so" ] || fail 2 "no plug-in in $plugin_dir" "build the project first (./run.sh does)"
[ -x "$scene_tool" ] || fail 2 "no scene writer $scene_tool" "build the project first (./run.sh does)"
[ -x "$frames_tool" ] || fail 2 "no frame recorder $frames_tool" "build the project first (./run.sh does)"
for setup in "$sensor_setup" "$reference_setup"; do
  [ -r "$setup" ] || fail 2 "cannot read the setup file $setup" "the source tree is incomplete"
done
command -v gst-launch-1.0 >/dev/null 2>&1 ||
  fail 1 "gst-launch-1.0 not found" "install it (apt-get install gstreamer1.0-tools) or add its folder to the PATH"

# ---- output folder: a temporary folder beside it, renamed at the end ----
# Made by the keeper it starts first: the job killed (SIGKILL, which it cannot answer) at any instant, what it made is
# removed once the pipeline running has ended.
norva_output_folder "$folder"
# A test's hook alone (tests/tools/main_job_stop_test.sh): the job stops itself here, its unfinished output made, for
# the test to kill it at this instant.
[ -z "${NORVA_TEST_STOP_AFTER_OUTPUT_FOLDER:-}" ] || kill -STOP "$BASHPID"

# A registry of our own: the plug-in of this build, whatever else the user's registry holds.
export GST_REGISTRY="$work/registry.bin"
export GST_PLUGIN_PATH="$plugin_dir${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
unset GST_NORVASRC_PARAMS_FILE

# run_pipeline NAME COMMAND...: the command, run from the repository's root (where the setup files' grid paths
# start), with its output in NAME.log; a failure shows the log and its error. Every path it gets is absolute.
run_pipeline() {
  local pipeline=$1
  shift
  local shown="${*//$work\//$folder/}"
  echo "$pipeline: ${shown//sensor=DOR Idazida/sensor=\"DOR Idazida\"}"
  if ! norva_step "$work/$pipeline.log" env -C "$root" "$@"; then
    [ ! -f "$work/$pipeline.log" ] || cat "$work/$pipeline.log"
    local error
    error=$(grep -m1 -E "^ERROR" "$work/$pipeline.log" 2>/dev/null || true)
    fail 1 "${1##*/} failed on the $pipeline pipeline" "${error:-see its messages above}"
  fi
}

# check_frames FOLDER WIDTH HEIGHT: every frame written as a PNG image and into encoder.y4m.
check_frames() {
  local dir=$1 w=$2 h=$3
  local shown=${dir/#$work/$folder}
  local pngs header expected actual
  pngs=$(find "$dir" -maxdepth 1 -name 'frame_*.png' -size +0 | wc -l)
  [ "$pngs" -eq "$frames" ] || fail 1 "the display pipeline wrote $pngs PNG images into $shown" "expected $frames"
  header=$(head -c 200 "$dir/encoder.y4m" | head -n 1 || true)
  expected=$((${#header} + 1 + frames * (6 + w * h * 3 / 2)))
  actual=$(stat -c %s "$dir/encoder.y4m")
  [ "$actual" -eq "$expected" ] ||
    fail 1 "$shown/encoder.y4m has $actual bytes" "expected $expected for $frames frames of ${w}x${h}"
}

# ---- part 1: the sensor ----
sensor_source=(norvasrc sensor="$sensor" setup-file="$sensor_setup" exposure-auto=true awb-enable=true
  num-buffers="$frames")
sensor_caps="video/x-raw,width=$sensor_out_width,height=$sensor_out_height"
# The rate the frames come at: the paced rate, or the sensor mode's when its frames are longer than the paced period
# (a long exposure in a dim light stretches them further; the account after the run says so).
sensor_rate=$(awk -v fps="$NORVA_SIM_PACED_FPS" -v us="$sensor_frame_us" 'BEGIN {
  if (1e6 / fps >= us) { printf "%s frames per second", fps; exit }
  printf "%.1f frames per second (a frame every %.1f ms, the length of the sensor mode'\''s frames; the paced rate", 1e6 / us, us / 1000
  printf " of %s is faster)", fps
}')
# "1 frame", "N frames": the number of frames each pipeline gives, in words.
per_pipeline="$frames frames per pipeline"
[ "$frames" -ne 1 ] || per_pipeline="1 frame per pipeline"
echo "Playing the test chart through $sensor under a $NORVA_SIM_ILLUMINANT K light: $per_pipeline" \
  "at $sensor_rate"
run_pipeline display "$frames_tool" --csv "$work/frames.csv" --chart "${sensor_width}x$sensor_height" -- \
  "${sensor_source[@]}" ! "$sensor_caps,format=BGR" ! videoconvert ! pngenc \
  ! multifilesink location="$work/frame_%03d.png"
run_pipeline encoder gst-launch-1.0 -e "${sensor_source[@]}" ! "$sensor_caps,format=NV12" ! videoconvert \
  ! video/x-raw,format=I420 ! y4menc ! filesink location="$work/encoder.y4m"
check_frames "$work" "$sensor_out_width" "$sensor_out_height"
rows=$(($(wc -l <"$work/frames.csv") - 1))
[ "$rows" -eq "$frames" ] || fail 1 "frames.csv has $rows frames" "expected $frames"
settled=$(grep -E "^(Settled at frame|Not settled in)" "$work/display.log" | tail -n 1 || true)
[ -n "$settled" ] || fail 1 "norva_frames printed no settled line" "see $folder/display.log"
echo "$settled"
# The frame rate the frames came at, from their own figures, what held them and the frames that were missed.
norva_frames_account "$work/frames.csv" "$NORVA_SIM_PACED_FPS"

# ---- part 2: the data generator ----
dg="$work/datagen"
mkdir "$dg" || fail 1 "cannot create $folder/datagen" "see the message above"
"$scene_tool" "$dg/scene.nrv" "$width" "$height" 4 >"$dg/scene.log" 2>&1 ||
  { cat "$dg/scene.log"; fail 1 "cannot write the scene $folder/datagen/scene.nrv" "see the messages above"; }
rm -f "$dg/scene.log"
# params DIR: the parameter file of a scene in DIR.
params() {
  echo "-IntDG0_inputNRV $1/scene.nrv -IntDG0_gasket 0 -CT0_setupFile $reference_setup -CT0_nBuffers 4" \
    "-CT0_nPreenqBuffers 1 -CT0_AE 1"
}
params "$dg" >"$dg/params.txt"
export GST_NORVASRC_PARAMS_FILE="$dg/params.txt"

echo "Playing the ${width}x${height} test chart through the data generator: $per_pipeline at" \
  "$NORVA_SIM_PACED_FPS frames per second (GST_NORVASRC_PARAMS_FILE=$folder/datagen/params.txt)"
run_pipeline datagen/display gst-launch-1.0 -e norvasrc "sensor=DOR Idazida" num-buffers="$frames" \
  ! "video/x-raw,format=BGR,width=$width,height=$height" ! videoconvert ! pngenc \
  ! multifilesink location="$dg/frame_%03d.png"
run_pipeline datagen/encoder gst-launch-1.0 -e norvasrc "sensor=DOR Idazida" num-buffers="$frames" \
  ! "video/x-raw,format=NV12,width=$width,height=$height" ! videoconvert ! video/x-raw,format=I420 ! y4menc \
  ! filesink location="$dg/encoder.y4m"
check_frames "$dg" "$width" "$height"
rm -f "$work/registry.bin"
params "$final/datagen" >"$dg/params.txt"

# Once the output has its name, the run is done: a signal from here on is ignored.
trap '' "${norva_stop_signals[@]}"
if [ -d "$target" ] && [ "$(stat -c %u:%g -- "$target")" != "$(stat -c %u:%g -- "$work")" ]; then
  # An empty folder whose owner and group the run could not give its own (not root) is kept and filled: the output
  # must not change who owns it.
  error=$(find "$work" -mindepth 1 -maxdepth 1 -exec mv -t "$target" -- {} + 2>&1 && rmdir -- "$work" 2>&1) ||
    fail 1 "cannot move the output from $work into $folder" "${error##*: }"
else
  mv -T -- "$work" "$target" 2>/dev/null || fail 1 "cannot rename $work to $folder" "$(mv -T -- "$work" "$target" 2>&1)"
fi
done_ok=1
if [ "$frames" -eq 1 ]; then
  echo "Wrote 1 PNG image (frame_000.png), encoder.y4m and frames.csv, and the data generator's image and" \
    "encoder.y4m into datagen/"
else
  echo "Wrote $frames PNG images (frame_000.png to frame_$(printf %03d $((frames - 1))).png), encoder.y4m and" \
    "frames.csv, and the data generator's images and encoder.y4m into datagen/"
fi
echo "Output folder: $folder"
