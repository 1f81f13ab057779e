#!/usr/bin/env bash
# The command line of the main job (scripts/main_job.sh, what ./run.sh runs after its build), case by case: exit
# status, the one closing line on standard error, and nothing left behind when the run fails; then a short
# successful run and what it wrote. Usage: main_job_cli_test.sh <main_job.sh> <build folder> [group]
# The cases come in groups that share nothing, each a CTest test of its own so that none waits for the runs of
# another: "options" (the help and the command lines refused), "refused" (a pipeline that fails and the output
# folders refused), "folders" (runs into a folder given as a link and an empty folder kept), "run" (a short run and
# what it wrote), "dark" (a run in the dark); no group: all of them.
# NORVA_GST_PRELOAD names runtime libraries to preload into gst-launch-1.0 (the sanitizer runtimes when the
# plug-in is built with sanitizers).
set -uo pipefail
script=$(realpath "$1")
build=$(realpath "$2")
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
case_groups main_job_cli_test.sh "${3:-}" options refused folders run dark
main_job_setup

# gst-launch-1.0 as the run sees it: the real one (with the preload), or one that fails as a broken plug-in does.
real_launch=$(command -v gst-launch-1.0)
mkdir -p "$scratch/bin-launch" "$scratch/bin-badlaunch"
cat >"$scratch/bin-launch/gst-launch-1.0" <<WRAP
#!/bin/sh
if [ -n "${NORVA_GST_PRELOAD:-}" ]; then
  export LD_PRELOAD="${NORVA_GST_PRELOAD:-}" GST_REGISTRY_FORK=no ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0"
fi
exec "$real_launch" "\$@"
WRAP
printf '#!/bin/sh\necho "ERROR: pipeline could not be constructed: no element \\"norvasrc\\"."\nexit 1\n' \
  >"$scratch/bin-badlaunch/gst-launch-1.0"
chmod +x "$scratch/bin-launch/gst-launch-1.0" "$scratch/bin-badlaunch/gst-launch-1.0"
export PATH="$scratch/bin-launch:$PATH"
cli_command=("$script" "$build")

if in_group options; then
  case_ help 0 "" -- --help
  case_ help-short 0 "" -- -h
  case_ unknown-option 2 "run.sh: unknown option --bogus: see ./run.sh --help" -- --bogus out
  case_ extra-argument 2 "run.sh: extra argument two: one output folder at most (see ./run.sh --help)" -- one two
  case_ frames-zero 2 "run.sh: --frames 0: a whole number from 1 to 1000" -- --frames 0 out
  case_ frames-word 2 "run.sh: --frames many: a whole number from 1 to 1000" -- --frames many out
  case_ frames-missing 2 "run.sh: --frames: give a number of frames (see ./run.sh --help)" -- --frames
  case_ unwritable-folder 1 "run.sh: cannot create the output folder a-file/out: Not a directory" -- a-file/out
  case_ not-empty-folder 1 "run.sh: cannot create the output folder .: it exists and is not empty" -- .
  case_ bad-platform 2 'run.sh: NORVA_PLATFORM="simulation": must be "sim" or "hw"' NORVA_PLATFORM=simulation -- out
fi

if in_group refused; then
  case_ pipeline-fails 1 \
    'run.sh: gst-launch-1.0 failed on the encoder pipeline: ERROR: pipeline could not be constructed: no element "norvasrc".' \
    PATH="$scratch/bin-badlaunch:$PATH" -- --frames 1 deep/er/out
  # Output folders the run cannot use, refused before anything runs and leaving nothing: a link to nothing, a link that
  # loops, a name longer than a folder's name may be, a path longer than the system takes (the folders made on the
  # way removed again).
  unusable_folders
  case_ dangling-link 1 "run.sh: cannot create the output folder out: it is a dangling symbolic link" -- --frames 1 out
  case_ link-loop 1 "run.sh: cannot create the output folder out: it is a symbolic link that loops" -- --frames 1 out
  case_ name-too-long 1 "run.sh: cannot create the output folder deep/er/$long_name: File name too long" \
    -- --frames 1 deep/er/$long_name
  case_ path-too-long 1 "run.sh: cannot create the output folder $long_path/out: File name too long" \
    -- --frames 1 "$long_path/out"
fi

if in_group folders; then
  # A link to an empty folder: the output goes into the folder it names, the link stays.
  mkdir -p "$scratch/work-link-to-folder/empty"
  ln -s empty "$scratch/work-link-to-folder/out"
  case_ link-to-folder 0 "" -- --frames 1 out
  [ -L "$scratch/work-link-to-folder/out" ] && [ -s "$scratch/work-link-to-folder/empty/frames.csv" ] ||
    { echo "FAIL link-to-folder: $(cd "$scratch/work-link-to-folder" && find . | head)"; failures=$((failures + 1)); }
  # One frame is said as one, never "1 frames" or "1 PNG images".
  problems=()
  for text in "1 frame per pipeline" "Wrote 1 PNG image (frame_000.png)" "the data generator's image and"; do
    grep -qF "$text" <(tr -s ' \n' ' ' <"$scratch/link-to-folder.out") || problems+=("no \"$text\"")
  done
  ! grep -qE "(^| )1 (frames|PNG images)" "$scratch/link-to-folder.out" ||
    problems+=("$(grep -E "(^| )1 (frames|PNG images)" "$scratch/link-to-folder.out")")
  report_case "link-to-folder: one frame said as one"
  # An empty folder the output replaces keeps its permission bits, ACL and default ACL and, as root, owner and group.
  mkdir -p "$scratch/work-kept-folder/kept"
  chmod 0750 "$scratch/work-kept-folder/kept"
  [ "$(id -u)" -ne 0 ] || chown 1234:2345 "$scratch/work-kept-folder/kept"
  if ! setfacl -m u:1234:r-x,d:u:1234:rwx "$scratch/work-kept-folder/kept" 2>/dev/null; then
    echo "not checked: the output folder's ACL: setfacl missing or refused here"
  fi
  kept_before=$(cd "$scratch/work-kept-folder" && stat -c '%a %u %g' kept && getfacl -cpn kept 2>/dev/null)
  case_ kept-folder 0 "" -- --frames 1 kept
  kept_after=$(cd "$scratch/work-kept-folder" && stat -c '%a %u %g' kept && getfacl -cpn kept 2>/dev/null)
  [ "$kept_after" = "$kept_before" ] && [ -s "$scratch/work-kept-folder/kept/frames.csv" ] ||
    { echo "FAIL kept-folder: $kept_before became $kept_after"; failures=$((failures + 1)); }
fi

runs=()
if in_group run; then
  # A successful run, from another folder than the script's, into a relative folder: no line on standard error
  # (no warning), the output where the user is. Paced faster than the sensor's mode 0 gives frames (one every 32.9 ms).
  case_ relative-folder 0 "" NORVA_SIM_PACED_FPS=100 -- --frames 3 runs/first
  mode_rate="30.4 frames per second (a frame every 32.9 ms, the length of the sensor mode's frames; the paced rate of 100"
  mode_rate+=" is faster)"
  runs+=("relative-folder|0|1|at $mode_rate")
fi

if in_group dark; then

  # In the dark auto exposure stretches the exposure past the frame period (from the fifth frame, once its first
  # measurement takes effect): the run says that the frames came slower than the rate it announced, and a run in the
  # ordinary light says nothing of it. A paced rate faster than the sensor mode's frames: the header announces the
  # mode's rate, and the account after the run blames the mode's frame length with the frames' figures, not the light.
  # Its folder's name begins with '-': after "--" it is taken as typed.
  case_ dark 0 "" NORVA_SIM_LIGHT=0.002 -- --frames 10 -- -dark
  [ -s "$scratch/work-dark/-dark/frames.csv" ] || { echo "FAIL dark: no -dark/frames.csv"; failures=$((failures + 1)); }
  # Each row carries its own frame's exposure, which the frame lasts at least (its duration, as the device reports it;
  # within 1 %: the driver reports the time asked for, the sensor exposes whole rows), not the longer one auto exposure
  # asked for after it in the growing dark; the settled line gives a frame's row as it is.
  csv_problem=$(awk -F, 'NR > 1 && $2 > $11 * 1.01 { print "frame " $1 ": exposure " $2 " us, duration " $11 " us" }
    NR > 1 && $11 > 40000 { stretched++ }
    END { if (stretched < 2) print stretched + 0 " frames stretched by their exposure" }' \
    "$scratch/work-dark/-dark/frames.csv")
  [ -z "$csv_problem" ] || { echo "FAIL dark: frames.csv: $csv_problem"; failures=$((failures + 1)); }
  settled_row=$(grep -E "^(Settled at frame|Not settled in)" "$scratch/dark.out" |
    sed -E 's/^Settled at frame ([0-9]+):.*/\1/; s/^Not settled in [0-9]+ frames; frame ([0-9]+):.*/\1/')
  settled_exposure=$(grep -oE "exposure [0-9.]+ ms" "$scratch/dark.out" | head -n 1)
  row_exposure=$(awk -F, -v n="$settled_row" 'NR > 1 && $1 == n { printf "exposure %.1f ms", $2 / 1000 }' \
    "$scratch/work-dark/-dark/frames.csv")
  [ -n "$row_exposure" ] && [ "$settled_exposure" = "$row_exposure" ] ||
    { echo "FAIL dark: the settled line says $settled_exposure, frame $settled_row's row $row_exposure"; failures=$((failures + 1)); }
  runs+=("dark|1|0|at 30 frames per second")
fi

for run in "${runs[@]}"; do
  IFS='|' read -r name dim held header <<<"$run"
  problems=()
  got=$(grep -cE "^The light is too dim for 30.0 frames per second: exposures of up to [0-9.]+ ms stretch the frames to one every [0-9.]+ ms \(NORVA_SIM_LIGHT raises the light\)$" \
    "$scratch/$name.out")
  [ "$got" = "$dim" ] || problems+=("$got lines on the dim light, expected $dim")
  # The typical interval: the mode's frame, unless frames were missed (a busy machine), which a line of its own counts.
  held_line="not every 10.0 ms \\(NORVA_SIM_PACED_FPS=100\\): the sensor mode's frame length holds them"
  fit="not the light \\(exposures of up to [0-9.]+ ms fit in it\\)"
  got=$(grep -cE "^Frames came every 32.9 ms \\(30.4 frames per second\\), $held_line, $fit$|^Frames came every [0-9.]+ ms \\([0-9.]+ frames per second\\), $held_line to one every 32.9 ms, $fit(; missed frames \\(below\\) part them further)?$" \
    "$scratch/$name.out")
  [ "$got" = "$held" ] || problems+=("$got lines on the mode's frame length, expected $held")
  # Every run gives the typical interval, once.
  got=$(grep -cE "^Frames came every [0-9.]+ ms \([0-9.]+ frames per second\), " "$scratch/$name.out")
  [ "$got" = 1 ] || problems+=("$got lines giving the typical interval, expected 1")
  grep -qF "frames per pipeline $header" <(tr -s ' \n' ' ' <"$scratch/$name.out") || problems+=("the header: not $header")
  report_case "$name: the frame rate's account"
done

csv_header="frame,exposure_us,gain,brightness,temperature_k,focus,patch_r,patch_g,patch_b,time_us,duration_us,offset"
if in_group options; then
  for name in help help-short; do
    # frames.csv's columns, each by its name.
    for text in "Usage: ./run.sh" "NORVA_PLATFORM" "NORVA_OUTPUT_DIR" "NORVA_SIM_ILLUMINANT" "data/setup/reference.txt" \
      "frames.csv" ${csv_header//,/ }; do
      grep -q "$text" "$scratch/$name.out" || { echo "FAIL $name: the usage lacks $text"; failures=$((failures + 1)); }
    done
  done
  # The usage and README.md show the settled line by its form (not by a run's figures that go stale).
  settled_form="Settled at frame N: exposure E ms, gain G, T K, grey patch R/G/B"
  readme="$(dirname "$script")/../README.md"
  for doc in "$scratch/help.out" "$readme"; do
    grep -qF "$settled_form" <(tr -s ' \n' ' ' <"$doc") ||
      { echo "FAIL $doc does not show the settled line as \"$settled_form\""; failures=$((failures + 1)); }
    ! grep -qE "Settled at frame [0-9]" "$doc" ||
      { echo "FAIL $doc shows a settled frame of one run: $(grep -E "Settled at frame [0-9]" "$doc")"; failures=$((failures + 1)); }
  done
fi

if in_group run; then
  out="$scratch/work-relative-folder/runs/first"
  for f in frame_000.png frame_002.png encoder.y4m frames.csv display.log encoder.log datagen/scene.nrv \
    datagen/params.txt datagen/frame_000.png datagen/frame_002.png datagen/encoder.y4m datagen/display.log \
    datagen/encoder.log; do
    [ -s "$out/$f" ] || { echo "FAIL relative-folder: no $f in $out"; failures=$((failures + 1)); }
  done
  # At the default log level no pipeline writes an information line (the platform's choice among them).
  for f in display.log encoder.log datagen/display.log datagen/encoder.log; do
    ! grep -qE "^(INFO|PERF) \[" "$out/$f" ||
      { echo "FAIL relative-folder: $f: $(grep -m1 -E "^(INFO|PERF) \[" "$out/$f")"; failures=$((failures + 1)); }
  done
  for f in frame_003.png datagen/frame_003.png; do
    [ ! -e "$out/$f" ] || { echo "FAIL relative-folder: $f, more PNG images than frames"; failures=$((failures + 1)); }
  done
  for y4m in "encoder.y4m W672 H380" "datagen/encoder.y4m W640 H480"; do
    read -r f size <<<"$y4m"
    grep -q "^YUV4MPEG2 C420 $size " "$out/$f" ||
      { echo "FAIL relative-folder: $f header $(head -c 40 "$out/$f")"; failures=$((failures + 1)); }
  done
  # frames.csv: the header, then per frame one line of twelve numbers, the first the frame's number from 0, the last
  # the buffer's offset, a whole number that grows from frame to frame.
  csv_problem=$(awk -F, -v header="$csv_header" 'NR == 1 { if ($0 != header) print "header " $0; next }
    NF != 12 || $1 != NR - 2 { print "line " NR ": " $0; next }
    { for (i = 2; i <= 12; i++) if ($i !~ /^-?[0-9]+(\.[0-9]+)?$/) print "line " NR ": " $0 }
    $12 !~ /^[0-9]+$/ || (NR > 2 && $12 <= offset) { print "offset at line " NR ": " $0 }
    { offset = $12 }
    END { if (NR != 4) print NR - 1 " frames" }' "$out/frames.csv")
  [ -z "$csv_problem" ] || { echo "FAIL relative-folder: frames.csv: $csv_problem"; failures=$((failures + 1)); }
  grep -qE "^(Settled at frame [0-9]+|Not settled in 3 frames; frame 2): exposure [0-9.]+ ms, gain [0-9.]+, [0-9]+ K, grey patch [0-9]+/[0-9]+/[0-9]+$" \
    "$scratch/relative-folder.out" || { echo "FAIL relative-folder: no settled line"; failures=$((failures + 1)); }
  # params.txt names its files by absolute paths: with it, the by-hand pipeline of README.md plays from any folder.
  for option in -IntDG0_inputNRV -CT0_setupFile; do
    named=$(awk -v o="$option" '{ for (i = 1; i < NF; i++) if ($i == o) print $(i + 1) }' "$out/datagen/params.txt")
    [[ "$named" == /* ]] && [ -s "$named" ] ||
      { echo "FAIL relative-folder: params.txt gives $option \"$named\""; failures=$((failures + 1)); }
  done
  grep -qF -- "-IntDG0_inputNRV $out/datagen/scene.nrv " "$out/datagen/params.txt" ||
    { echo "FAIL relative-folder: params.txt names $(cat "$out/datagen/params.txt")"; failures=$((failures + 1)); }
  (cd / && GST_PLUGIN_PATH="$build/gst/plugin" GST_REGISTRY="$scratch/by-hand.registry" \
    GST_NORVASRC_PARAMS_FILE="$out/datagen/params.txt" gst-launch-1.0 norvasrc "sensor=DOR Idazida" num-buffers=2 ! \
    fakesink >"$scratch/by-hand.log" 2>&1) ||
    { echo "FAIL by-hand: the pipeline with params.txt failed from /"; cat "$scratch/by-hand.log"; failures=$((failures + 1)); }
  [ "$(tail -n 1 "$scratch/relative-folder.out")" = "Output folder: runs/first" ] ||
    { echo "FAIL relative-folder: last line $(tail -n 1 "$scratch/relative-folder.out")"; failures=$((failures + 1)); }
  # The output folder the run made has the mode the umask gives, as every folder the project makes.
  [ "$(stat -c %a "$out")" = "$(printf '%o' $((0777 & ~$(umask))))" ] ||
    { echo "FAIL relative-folder: mode $(stat -c %a "$out") under umask $(umask)"; failures=$((failures + 1)); }
  [ -z "$(find "$scratch/work-relative-folder" -name '.*part*')" ] ||
    { echo "FAIL relative-folder: temporary folder left"; failures=$((failures + 1)); }
fi

if [ "$failures" -ne 0 ]; then
  if in_group run; then
    echo "--- output of the successful run ---"
    cat "$scratch/relative-folder.out" "$scratch/relative-folder.err" "$out"/*.log "$out"/datagen/*.log 2>/dev/null | tail -80
  fi
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
