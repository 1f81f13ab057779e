#!/usr/bin/env bash
# A plain pipeline at the element's defaults, a source straight into a syncing sink without a queue, posts no warning
# on the bus: the latency the element answers leaves a sink its processing deadline (20 ms for GstBaseSink, 15 ms for
# fakevideosink) within the maximum, at the start and at each recalculation that follows the frames' way (gst-launch-1.0
# recalculates on every LATENCY message, and prints each warning). Board sensor paced and on demand, its 60-frame mode,
# the data generator, both pads of norvamultisrc. Only a machine too slow for the frames (a sanitizer build on busy
# cores: the frames' usual way grows past what the element holds, which it logs) may make a sink warn of its deadline:
# then the element said so first, and the warning is GStreamer's, not a silent drop. (A sink's warning that it drops
# late frames, "this computer is too slow", tells the machine's speed, not the latency answered: not judged here.)
#   gst_latency_warnings_test.sh PLUGIN_DIR SCENE_WRITER
set -uo pipefail
here=$(dirname "$(realpath "$0")")
plugin_dir=$1
scene_writer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=gst_tools_env.sh
source "$here/gst_tools_env.sh"
norva_gst_env "$work" "$plugin_dir" videoconvertscale debugutilsbad

"$scene_writer" "$work/scene.nrv" 640 480 2 || { echo "FAIL: scene writer"; exit 1; }
echo "// no settings" >"$work/setup.txt"
echo "-IntDG0_inputNRV $work/scene.nrv -IntDG0_gasket 0 -CT0_setupFile $work/setup.txt -CT0_nBuffers 4 -CT0_nPreenqBuffers 1 -CT0_AE 1" >"$work/params"

# The board sensor with its calibrated setup (run from the repository's root, as its grids are named from there).
root=$(realpath "$here/../..")
sensor_env="-u GST_NORVASRC_PARAMS_FILE"
generator_env="GST_NORVASRC_PARAMS_FILE=$work/params"
sensor="norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt"
bgr="video/x-raw,format=BGR,width=672,height=380"
generator="norvasrc sensor=\"DOR Idazida\""
multi="norvamultisrc name=m sensor=OV4689_0 setup-file=data/setup/ov4689.txt"
frames=90

# NAME|ENVIRONMENT|NEEDS|PIPELINE (after gst-launch-1.0), where NEEDS names the system plug-ins without which the row
# is skipped.
pipelines=(
  "sensor-30-fakesink|$sensor_env NORVA_SIM_PACED_FPS=30||$sensor num-buffers=$frames ! $bgr ! fakesink sync=true"
  "sensor-30-fakevideosink|$sensor_env NORVA_SIM_PACED_FPS=30|debugutilsbad|$sensor num-buffers=$frames ! $bgr ! fakevideosink"
  "sensor-30-videoconvert|$sensor_env NORVA_SIM_PACED_FPS=30|debugutilsbad videoconvertscale|$sensor num-buffers=$frames ! $bgr ! videoconvert ! fakevideosink"
  "sensor-on-demand-fakesink|$sensor_env -u NORVA_SIM_PACED_FPS||$sensor num-buffers=$frames ! $bgr ! fakesink sync=true"
  "sensor-on-demand-fakevideosink|$sensor_env -u NORVA_SIM_PACED_FPS|debugutilsbad|$sensor num-buffers=$frames ! $bgr ! fakevideosink"
  "sensor-60-mode-fakesink|$sensor_env NORVA_SIM_PACED_FPS=60||$sensor sensor-mode=3 num-buffers=$frames ! video/x-raw,format=BGR,width=672,height=380 ! fakesink sync=true"
  "generator-30-fakesink|$generator_env NORVA_SIM_PACED_FPS=30||$generator num-buffers=$frames ! video/x-raw,format=BGR,width=640,height=480 ! fakesink sync=true"
  "generator-on-demand-fakesink|-u NORVA_SIM_PACED_FPS $generator_env||$generator num-buffers=$frames ! video/x-raw,format=BGR,width=640,height=480 ! fakesink sync=true"
  "multi-30-both-pads|$sensor_env NORVA_SIM_PACED_FPS=30||-e $multi m.src_0 ! $bgr ! identity eos-after=$frames ! fakesink sync=true m.src_1 ! video/x-raw,format=NV12,width=672,height=380 ! identity eos-after=$frames ! fakesink sync=true"
)

for row in "${pipelines[@]}"; do
  IFS='|' read -r name environment needs pipeline <<<"$row"
  missing=""
  for need in $needs; do
    norva_gst_has "$need" || missing="$missing $need"
  done
  if [ -n "$missing" ]; then
    echo "SKIP $name:$missing missing"
    continue
  fi
  out="$work/$name.txt"
  before=$failures
  log="$work/$name.log"
  # shellcheck disable=SC2086
  (cd "$root" && eval "env $environment GST_DEBUG=norvasrc:4 GST_DEBUG_FILE=$log gst-launch-1.0 $pipeline") >"$out" 2>&1 ||
    fail "$name: the pipeline failed"
  expect_line 'Got EOS from element "pipeline0".' "$out"
  starved=""
  if grep -q "leaves a sink no room for its processing deadline" "$log"; then
    starved=" (the machine was short of CPU: $(grep -o "latency [0-9:.]* of at most [0-9:.]*" "$log" | tail -1))"
  fi
  if grep -q "Not enough buffering available for  *the processing deadline" "$out" && [ -z "$starved" ]; then
    fail "$name: a sink warned of its deadline: $(grep -B3 "Not enough buffering" "$out" | head -4 | tr '\n' ' ')"
  fi
  if [ "$failures" -eq "$before" ]; then
    echo "ok   $name$starved"
  else
    echo "--- $name output ---"
    head -40 "$out"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "PASS"
