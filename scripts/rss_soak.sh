#!/usr/bin/env bash
# Memory over a long stream: the main job's sensor pipeline (norvasrc on OV4689_0 with auto exposure and white
# balance, the calibrated setup file data/setup/ov4689.txt, through tools/norva_frames) at a small sensor mode,
# frames on demand (not paced), and the resident memory of the process every INTERVAL frames while it streams. Use a
# Release build. See usage() below.
set -euo pipefail
root=$(cd -- "$(dirname -- "$0")/.." && pwd)
# shellcheck source=checks.sh
source "$root/scripts/checks.sh"
# shellcheck source=steps.sh
source "$root/scripts/steps.sh"

usage() {
  cat <<EOF
Usage: scripts/rss_soak.sh [--help] [--] BUILD_DIR [FRAMES] [INTERVAL]

Streams FRAMES frames (default 100000) of the main job's sensor pipeline through the build's tools/norva_frames
and, while it streams, prints a line "FRAMES RSS_KIB" each time the process has recorded INTERVAL more frames
(default 10000, or a third of FRAMES when that is fewer): the frames it has recorded by then and its resident
memory. At the end it prints the settled line of norva_frames and the growth from the first sample to the last, in
bytes per frame.
  BUILD_DIR   a build of the project (Release, for figures that mean something)
  FRAMES      frames to stream, a whole number from 3 to 100000000
  INTERVAL    frames between two samples, a whole number from 1 to a third of FRAMES, so that two samples come
              before the last frame (the process may have ended before the last frame's sample is read)
Exit status: 0 measured, 1 the stream failed, no two samples were taken, or the soak was stopped (SIGINT, SIGTERM,
SIGHUP or any other signal that would end it), 2 wrong command line.
EOF
}
fail() { # status what why
  echo "rss_soak.sh: $2: $3" >&2
  exit "$1"
}
args=()
end_of_options=0
for arg in "$@"; do
  if [ $end_of_options -eq 0 ] && { [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; }; then
    usage
    exit 0
  elif [ $end_of_options -eq 0 ] && [ "$arg" = "--" ]; then
    end_of_options=1
  elif [ $end_of_options -eq 0 ] && norva_option_word "$arg"; then
    fail 2 "unknown option $arg" "see scripts/rss_soak.sh --help"
  else
    args+=("$arg")
  fi
done
[ ${#args[@]} -ge 1 ] || fail 2 "give the build folder" "see scripts/rss_soak.sh --help"
[ ${#args[@]} -le 3 ] || fail 2 "extra argument ${args[3]}" "see scripts/rss_soak.sh --help"
# whole NAME TEXT MIN MAX: TEXT a whole number from MIN to MAX, read as the tools read numbers (norva_number), into
# `number`.
whole() {
  norva_number "$2" "$3" "$4" "" whole || fail 2 "$1 $2" "a whole number from $3 to $4"
}
# The arguments in their order: the build folder first, so that a mistyped one is named before the numbers after it.
build_arg=${args[0]}
[ -n "$build_arg" ] || fail 2 "empty build folder" "see scripts/rss_soak.sh --help"
build=$(cd -- "$build_arg" 2>/dev/null && pwd) || fail 2 "no build folder $build_arg" "give a build of the project"
[ -x "$build/tools/norva_frames" ] && [ -f "$build/gst/plugin/libnorvasrc.so" ] ||
  fail 2 "no norva_frames or plug-in in $build_arg" "build the targets norva_frames and norvasrc first"
norva_platform "the soak"
whole FRAMES "${args[1]-100000}" 3 100000000
frames=$number
# Two samples come before the last frame, a third of the stream before its end at least: a sample at the last frame
# is read only when the process has not ended yet. The stream runs no more than a page of the FIFO (below) ahead of
# the samples: with more frames than that after the second sample, it is taken while the process streams. The
# default takes 10000 frames, or a third of FRAMES when that is fewer.
if [ ${#args[@]} -ge 3 ]; then
  whole INTERVAL "${args[2]}" 1 $((frames / 3))
  interval=$number
else
  interval=$((frames / 3 < 10000 ? frames / 3 : 10000))
fi

# The sensor's 1344x760 mode (two lanes), shown at a quarter of its size.
mode=3
width=1344
height=760
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
# SIGINT, SIGTERM, SIGHUP or any other signal that would end the soak: one line naming it, norva_frames stopped.
stop() { # signal
  trap '' "${norva_stop_signals[@]}"
  fail 1 "the soak was interrupted" "$1 (norva_frames stopped, nothing measured)"
}
norva_trap_stops stop
# The light of the main job: white balance has a warm light to correct.
export NORVA_SIM_ILLUMINANT=${NORVA_SIM_ILLUMINANT:-3000}
export NORVA_PLATFORM=sim GST_PLUGIN_PATH="$build/gst/plugin" GST_REGISTRY="$scratch/registry.bin"
unset NORVA_SIM_PACED_FPS GST_NORVASRC_PARAMS_FILE
# The records come through a FIFO as norva_frames writes them (its CSV file is otherwise written beside its name and
# moved in only at the end): the rows read so far are the frames it has recorded. The FIFO is held open for reading
# and writing here, so that norva_frames finds a reader when it opens it, and reading never meets its end early.
csv="$scratch/frames.csv"
mkfifo -- "$csv"
exec {rows_fd}<>"$csv"
# norva_frames writes each row from its streaming thread, which waits while the FIFO is full: held to one page (4 KiB,
# under a hundred rows), the FIFO keeps the stream at most that many frames ahead of the rows read here, however late
# this script runs on a busy machine. A sample is then taken while the stream still runs whenever more than a page
# of rows follows it; at the FIFO's usual 64 KiB a lagging reader found the process gone before its second sample.
python3 -c 'import fcntl, sys; fcntl.fcntl(int(sys.argv[1]), 1031, 4096)' "$rows_fd" ||
  fail 1 "cannot hold the FIFO of the rows to one page" "the samples would not follow the stream"
# From the repository's root, where the setup file's grid paths start.
(cd -- "$root" && exec "$build/tools/norva_frames" --csv "$csv" --chart "${width}x$height" -- norvasrc \
  sensor=OV4689_0 sensor-mode="$mode" setup-file=data/setup/ov4689.txt exposure-auto=true awb-enable=true \
  num-buffers="$frames" ! "video/x-raw,format=BGR,width=$((width / 4)),height=$((height / 4))" ! fakesink) \
  >"$scratch/log" 2>&1 &
pid=$!
echo "frames rss_kib"
next=$interval
done_frames=-1 # the header comes first
samples=0 first_frames="" first_rss="" last_frames="" last_rss=""
running=1
while :; do
  if IFS= read -r -t 1 -u "$rows_fd" _; then
    done_frames=$((done_frames + 1))
    [ "$done_frames" -ge "$next" ] || continue
    # Read while the process streams on: it has recorded at least done_frames frames.
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$rss" ] || continue
    echo "$done_frames $rss"
    samples=$((samples + 1))
    if [ -z "$first_rss" ]; then first_frames=$done_frames first_rss=$rss; fi
    last_frames=$done_frames last_rss=$rss
    next=$((next + interval))
  elif [ "$running" -eq 1 ]; then
    # Nothing came for a second: once the process is gone, what it wrote has been read after one more try.
    kill -0 "$pid" 2>/dev/null || running=0
  else
    break
  fi
done
status=0
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then
  cat -- "$scratch/log"
  fail 1 "norva_frames failed (status $status) after $((done_frames < 0 ? 0 : done_frames)) frames" \
    "see its messages above"
fi
tail -n 1 -- "$scratch/log"
[ "$samples" -ge 2 ] ||
  fail 1 "no growth measured" "$samples samples taken in $done_frames frames, one every $interval frames"
echo "growth from frame $first_frames to $last_frames:" \
  "$(((last_rss - first_rss) * 1024 / (last_frames - first_frames))) bytes per frame"
