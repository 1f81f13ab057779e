#!/usr/bin/env bash
# The command lines of the tools beside the main program, case by case: exit status, the one closing line on
# standard error (or the reason and the usage), nothing left behind when they fail. Every number an option or an
# argument takes is read whole and in range, or refused with the option's name; a file that cannot be read or
# written is named with the system's reason; the calibration refuses an output folder it cannot use before any work.
#   tools_cli_test.sh PLUGIN_DIR [--group GROUP] NAME=PROGRAM...   (NAME: imgconv, scene, frames, calibrate; a tool
#                                                   the build lacks is left out)
# The calibration's cases come in two groups that share nothing, each a CTest test of its own: "calibrate_words"
# (its options and numbers) and "calibrate_folders" (the output folders, base files and boards it refuses); no group:
# all of them.
set -uo pipefail
plugin_dir=$1
shift
group_arg=""
if [ "${1:-}" = --group ]; then
  group_arg=$2
  shift 2
fi
declare -A tool
for arg in "$@"; do tool[${arg%%=*}]=$(realpath "${arg#*=}"); done

# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
case_groups tools_cli_test.sh "$group_arg" calibrate_words calibrate_folders
main_job_setup
# The tools are built with the sanitizers of the build; GLib's and GStreamer's caches are not theirs to report. The
# plug-in and GStreamer's core elements come from a registry of the test's own.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" GST_REGISTRY_FORK=no
mkdir -p "$scratch/plugins"
ln -s "$(realpath "$plugin_dir")/libnorvasrc.so" "$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstcoreelements.so" \
  "$scratch/plugins/"
export GST_REGISTRY="$scratch/registry.bin" GST_PLUGIN_SYSTEM_PATH_1_0="" GST_PLUGIN_PATH_1_0="$scratch/plugins"

# A file of three 7 x 5 mosaics, one after the other (sample values 0 to 104), and the 35 bytes of its frame 1.
printf 'P5\n7 5\n255\n' >"$scratch/three.pgm"
for i in $(seq 0 104); do printf '%b' "\\0$(printf %03o "$i")"; done >>"$scratch/three.pgm"
printf 'P5\n7 5\n255\n' >"$scratch/frame1.pgm"
tail -c 70 "$scratch/three.pgm" | head -c 35 >>"$scratch/frame1.pgm"
ln -s /dev/full "$scratch/full.pgm"
frame_range="is not a whole number from 0 to 2147483647"

# Every tool: --help prints what each argument takes on standard output and exits 0, nothing on standard error.
for name in imgconv scene frames calibrate; do
  [ -n "${tool[$name]:-}" ] || continue
  [ "$name" != calibrate ] || in_group calibrate_words || continue
  cli_command=("${tool[$name]}")
  case_ "$name-help" 0 "" -- --help
  problems=()
  [ "$(head -c 7 "$scratch/$name-help.out")" = "Usage: " ] || problems+=("no usage line first: $(head -n 1 "$scratch/$name-help.out")")
  [ "$(wc -l <"$scratch/$name-help.out")" -ge 4 ] || problems+=("says nothing of the arguments")
  report_case "$name-help: what it says"
done

# The sizes norva_scene takes are the ones it writes: from the chart's smallest.
if [ -n "${tool[scene]:-}" ]; then
  problems=()
  for side in "WIDTH     frame width in pixels, an even whole number from 64 to 4096" \
    "HEIGHT    frame height in pixels, an even whole number from 48 to 4096"; do
    grep -qF "$side" "$scratch/scene-help.out" || problems+=("the help lacks: $side")
  done
  report_case "scene-help: the sizes it takes"
fi

if [ -n "${tool[imgconv]:-}" ]; then
  cli_command=("${tool[imgconv]}")
  # A wrong command line: why, then the usage line, status 2.
  imgconv_usage="Usage: norva_imgconv [--frame N] [--plain] [--bayer RGGB|GRBG|GBRG|BGGR] [--] INPUT OUTPUT"
  case_ frame-letters 2 "norva_imgconv: --frame: 'abc' $frame_range"$'\n'"$imgconv_usage" \
    -- --frame abc "$scratch/three.pgm" out.pgm
  case_ frame-trailing-letter 2 "norva_imgconv: --frame: '1x' $frame_range"$'\n'"$imgconv_usage" \
    -- --frame 1x "$scratch/three.pgm" out.pgm
  case_ frame-wraps 2 "norva_imgconv: --frame: '4294967297' $frame_range"$'\n'"$imgconv_usage" \
    -- --frame 4294967297 "$scratch/three.pgm" out.pgm
  case_ frame-negative 2 "norva_imgconv: --frame: '-1' $frame_range"$'\n'"$imgconv_usage" \
    -- --frame -1 "$scratch/three.pgm" out.pgm
  case_ frame-empty 2 "norva_imgconv: --frame: '' $frame_range"$'\n'"$imgconv_usage" -- --frame "" "$scratch/three.pgm" out.pgm
  # Every spelling of a number, as the simulated platform reads its variables: frame 1 of the file, or a refusal.
  number_spellings frame-spelt 1 2147483647 "norva_imgconv: --frame: '{}' $frame_range"$'\n'"$imgconv_usage" 0 "" \
    -- --frame {} --bayer RGGB "$scratch/three.pgm" out.pgm
  # "--" ends the options, wherever it stands: a file that begins with '-' follows it, an option after it is a file.
  mkdir -p "$scratch/work-dash-input"
  cp "$scratch/three.pgm" "$scratch/work-dash-input/-three.pgm"
  case_ dash-input 0 "" -- --bayer RGGB -- -three.pgm out.pgm
  case_ dash-output 0 "" -- --bayer RGGB "$scratch/three.pgm" -- -out.pgm
  [ -s "$scratch/work-dash-output/-out.pgm" ] || { echo "FAIL dash-output: no -out.pgm"; failures=$((failures + 1)); }
  case_ option-after-input 0 "" -- "$scratch/three.pgm" --bayer RGGB out.pgm
  descriptor_hint="(the kind comes from the extension: for a descriptor, name a link to it, ln -s /dev/stdout out.ppm)"
  case_ option-after-dash 2 \
    "norva_imgconv: --plain: unknown output file kind: .nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp $descriptor_hint"$'\n'"$imgconv_usage" \
    -- "$scratch/three.pgm" -- --plain
  case_ bayer-unknown 2 "norva_imgconv: --bayer: 'RGBG' is not a Bayer order: RGGB, GRBG, GBRG or BGGR"$'\n'"$imgconv_usage" \
    -- --bayer RGBG "$scratch/three.pgm" out.pgm
  case_ unknown-option 2 \
    "norva_imgconv: --flip: unknown option, or its value is missing (--help lists them)"$'\n'"$imgconv_usage" \
    -- --flip "$scratch/three.pgm" out.pgm
  case_ no-output 2 "norva_imgconv: give an INPUT and an OUTPUT file"$'\n'"$imgconv_usage" -- "$scratch/three.pgm"
  case_ output-kind 2 \
    "norva_imgconv: out.png: unknown output file kind: .nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp"$'\n'"$imgconv_usage" \
    -- "$scratch/three.pgm" out.png
  # A file of a kind it does not know is a wrong command line, input or output alike; a descriptor named as itself
  # has no kind, and the refusal says how to write to one: a link to it with the kind's extension.
  case_ input-kind 2 \
    "norva_imgconv: -: unknown input file kind: .nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp (--help says which raw files are read)"$'\n'"$imgconv_usage" \
    -- - out.ppm
  for entry in dash:- stdout:/dev/stdout; do
    output=${entry#*:}
    case_ "output-kind-${entry%%:*}" 2 \
      "norva_imgconv: $output: unknown output file kind: .nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp $descriptor_hint"$'\n'"$imgconv_usage" \
      -- --bayer RGGB "$scratch/three.pgm" "$output"
  done
  mkdir -p "$scratch/work-descriptor-link"
  ln -s /dev/stdout "$scratch/work-descriptor-link/out.pgm"
  case_ descriptor-link 0 "" -- --bayer RGGB "$scratch/three.pgm" out.pgm
  cmp -s "$scratch/descriptor-link.out" "$scratch/work-dash-output/-out.pgm" ||
    { echo "FAIL descriptor-link: standard output is not the image"; failures=$((failures + 1)); }
  # What an output kind takes, against what the image is; the frames a file holds.
  case_ model-for-output 1 \
    "norva_imgconv: out_7x5.yuv: Unsupported color model: a .yuv file takes YUV images, this image is Bayer" \
    -- --bayer RGGB "$scratch/three.pgm" out_7x5.yuv
  "${tool[imgconv]}" --bayer RGGB "$scratch/three.pgm" "$scratch/one.nrv"
  case_ frame-beyond-nrv 1 "norva_imgconv: $scratch/one.nrv: Invalid frame number: --frame 1, the file holds frames 0 to 0" \
    -- --frame 1 "$scratch/one.nrv" out.pgm
  # The frames of an odd-sized mosaic lie 35 samples apart: frame 1 is the second 35 bytes, frame 3 is not there.
  case_ frame-1 0 "" -- --frame 1 --bayer RGGB "$scratch/three.pgm" out.pgm
  cmp -s "$scratch/work-frame-1/out.pgm" "$scratch/frame1.pgm" ||
    { echo "FAIL frame-1: not the second mosaic"; failures=$((failures + 1)); }
  case_ frame-2 0 "" -- --frame 2 --bayer RGGB "$scratch/three.pgm" out.pgm
  case_ frame-3 1 "norva_imgconv: $scratch/three.pgm: Incomplete file" -- --frame 3 --bayer RGGB "$scratch/three.pgm" out.pgm
  case_ missing-input 1 "norva_imgconv: missing.pgm: Error opening file: No such file or directory" -- missing.pgm out.pgm
  mkdir "$scratch/folder.pgm"
  case_ input-folder 1 "norva_imgconv: $scratch/folder.pgm: Error opening file: Is a directory" \
    -- "$scratch/folder.pgm" out.pgm
  case_ output-in-missing-folder 1 "norva_imgconv: no/out.pgm: Error creating file: No such file or directory" \
    -- "$scratch/three.pgm" no/out.pgm
  case_ output-below-a-file 1 "norva_imgconv: a-file/out.pgm: Error creating file: Not a directory" \
    -- "$scratch/three.pgm" a-file/out.pgm
  case_ output-full 1 "norva_imgconv: $scratch/full.pgm: Error writing image data: No space left on device" \
    -- "$scratch/three.pgm" "$scratch/full.pgm"
fi

if [ -n "${tool[scene]:-}" ]; then
  cli_command=("${tool[scene]}")
  case_ width-letters 2 "norva_scene: WIDTH: 'abc' is not a whole number from 64 to 4096" -- out.nrv abc 64 1
  case_ height-trailing-letter 2 "norva_scene: HEIGHT: '64x' is not a whole number from 48 to 4096" -- out.nrv 64 64x 1
  # The chart's smallest size, refused as a wrong command line before anything is written.
  case_ width-below-chart 2 "norva_scene: WIDTH: '62' is not a whole number from 64 to 4096" -- out.nrv 62 48 1
  case_ height-below-chart 2 "norva_scene: HEIGHT: '46' is not a whole number from 48 to 4096" -- out.nrv 64 46 1
  case_ width-beyond 2 "norva_scene: WIDTH: '4098' is not a whole number from 64 to 4096" -- out.nrv 4098 48 1
  case_ frames-wraps 2 "norva_scene: FRAMES: '4294967297' is not a whole number from 1 to 1000" \
    -- out.nrv 64 64 4294967297
  case_ width-odd 2 "norva_scene: WIDTH: '65' is not even" -- out.nrv 65 64 1
  scene_usage="Usage: norva_scene [--] PATH WIDTH HEIGHT FRAMES"
  case_ scene-arguments 2 \
    "norva_scene: give HEIGHT and FRAMES (--help says what each takes)"$'\n'"$scene_usage" -- out.nrv 64
  case_ scene-no-arguments 2 \
    "norva_scene: give PATH, WIDTH, HEIGHT and FRAMES (--help says what each takes)"$'\n'"$scene_usage" --
  # The option or the value at fault is named, even when an argument is missing besides.
  case_ scene-unknown-option 2 \
    "norva_scene: --bogus: unknown option (--help says what each argument takes)"$'\n'"$scene_usage" \
    -- --bogus out.nrv 64 64 1
  case_ scene-size-in-one 2 "norva_scene: WIDTH: '640x480' is not a whole number from 64 to 4096" -- a.nrv 640x480 1
  case_ scene-negative-frames 2 "norva_scene: FRAMES: '-1' is not a whole number from 1 to 1000" -- a.nrv 64 64 -1
  case_ scene-extra 2 "norva_scene: 2: one argument too many (--help says what each takes)"$'\n'"$scene_usage" \
    -- a.nrv 64 64 1 2
  number_spellings scene-width 64 4096 "norva_scene: WIDTH: '{}' is not a whole number from 64 to 4096" 0 "" \
    -- out.nrv {} 48 1
  number_spellings scene-frames 1 1000 "norva_scene: FRAMES: '{}' is not a whole number from 1 to 1000" 0 "" \
    -- out.nrv 64 48 {}
  # After "--" a PATH that begins with '-' is written as typed, and --help is a PATH.
  case_ scene-dash-path 0 "" -- -- -a.nrv 64 48 1
  case_ scene-dash-help 0 "" -- -- --help 64 48 1
  [ -s "$scratch/work-scene-dash-path/-a.nrv" ] || { echo "FAIL scene-dash-path: no -a.nrv"; failures=$((failures + 1)); }
  # The library logs its own lines first; the tool's closing line names the file and the reason.
  (cd "$scratch/work-width-odd" && "${tool[scene]}" no/out.nrv 64 64 1 2>"$scratch/scene.err")
  status=$?
  if [ "$status" -ne 1 ] ||
    [ "$(tail -n 1 "$scratch/scene.err")" != "norva_scene: cannot write no/out.nrv: No such file or directory" ]; then
    echo "FAIL scene-in-missing-folder: status $status, $(tail -n 1 "$scratch/scene.err")"
    failures=$((failures + 1))
  else
    echo "ok   scene-in-missing-folder"
  fi
fi

if [ -n "${tool[frames]:-}" ]; then
  cli_command=("${tool[frames]}")
  usage=$("${tool[frames]}" --help 2>&1)
  case_ no-norvasrc 2 "norva_frames: the pipeline holds no norvasrc element"$'\n'"$usage" \
    -- --csv out.csv fakesrc num-buffers=1 ! fakesink
  # A description that does not parse is the command line's fault, and says why.
  case_ pipeline-syntax 2 "norva_frames: the pipeline does not parse: syntax error"$'\n'"$usage" \
    -- --csv x.csv -- "norvasrc ! ! fakesink"
  case_ pipeline-no-such-element 2 "norva_frames: the pipeline does not parse: no element \"nosuchelement\""$'\n'"$usage" \
    -- --csv x.csv nosuchelement ! fakesink
  # The CSV file's name forgotten: "--" is not taken for it.
  case_ csv-name-missing 2 "norva_frames: --csv: give the CSV file's name before -- (./-- for a file named --)"$'\n'"$usage" \
    -- --csv -- fakesrc num-buffers=1 ! fakesink
  # Two CSV files: refused, not the first left unwritten without a word.
  case_ csv-twice 2 "norva_frames: --csv b.csv: one CSV file only, and --csv a.csv came first"$'\n'"$usage" \
    -- --csv a.csv --csv b.csv -- norvasrc ! fakesink
  # A CSV file it cannot write: the tool's own line, before the pipeline starts.
  case_ csv-folder 1 "norva_frames: cannot write .: Is a directory" -- --csv . -- norvasrc ! fakesink
  case_ patch-letter 2 "norva_frames: --patch: 'a' is not a whole number from 0 to 5"$'\n'"$usage" \
    -- --csv out.csv --patch a -- fakesink
  case_ patch-out-of-range 2 "norva_frames: --patch: '6' is not a whole number from 0 to 5"$'\n'"$usage" \
    -- --csv out.csv --patch 6 -- fakesink
  number_spellings patch 2 5 "norva_frames: --patch: '{}' is not a whole number from 0 to 5"$'\n'"$usage" \
    2 "norva_frames: the pipeline holds no norvasrc element"$'\n'"$usage" -- --csv out.csv --patch {} -- fakesink
  # The sizes the test chart is made at, which hold every patch the log measures: anything else is refused before
  # the pipeline starts.
  chart="is not WIDTHxHEIGHT, a width from 64 and a height from 48, each up to 32768"
  for entry in no-height:640x one-pixel:1x1 no-patches:3x3 below-width:62x48 below-height:64x46 \
    beyond-chart:65536x65536 beyond-width:32770x480 wraps:18446744073709551617x480 two-signs:++640x480 \
    negative:640x-480; do
    case_ "chart-${entry%%:*}" 2 "norva_frames: --chart: '${entry#*:}' $chart"$'\n'"$usage" \
      -- --csv out.csv --chart "${entry#*:}" -- fakesink
  done
  # The chart's smallest and largest sizes pass on to the pipeline, which lacks norvasrc here; numbers are read as
  # everywhere, a '+' taken.
  for size in 64x48 32768x32768 +640x+480; do
    case_ "chart-$size" 2 "norva_frames: the pipeline holds no norvasrc element"$'\n'"$usage" \
      -- --csv out.csv --chart "$size" -- fakesink
  done
  # Once the source has started, a chart of another size than its sensor's frame (here OV4689_0 in mode 0) is
  # refused before any record, with the usage as every wrong command line: the window would be measured beside the
  # patch. The frame itself is taken.
  source=(norvasrc sensor=OV4689_0 setup-file="$(realpath "$(dirname "$0")/../../data/setup/ov4689.txt")"
    num-buffers=2 ! video/x-raw,format=BGR,width=672,height=380 ! fakesink)
  for size in 64x48 1344x760 2688x1519 2690x1520 32768x32768; do
    case_ "chart-not-frame-$size" 2 \
      "norva_frames: --chart: $size is not the 2688x1520 frame of OV4689_0 in mode 0: it takes 2688x1520"$'\n'"$usage" \
      NORVA_SIM_SENSORS=OV4689_0 NORVA_LOG_LEVEL=-1 -- --csv out.csv --chart "$size" -- "${source[@]}"
  done
  case_ chart-frame 0 "" NORVA_SIM_SENSORS=OV4689_0 NORVA_LOG_LEVEL=-1 -- --csv out.csv --chart 2688x1520 -- "${source[@]}"
  # An output the patch cannot be read from is the tool's refusal of the pipeline, not an error of the element.
  case_ output-nv12 2 \
    "norva_frames: the output of norvasrc is NV12; the patch is measured on packed 8-bit RGB (for example BGR)"$'\n'"$usage" \
    NORVA_SIM_SENSORS=OV4689_0 NORVA_LOG_LEVEL=-1 -- --csv out.csv -- "${source[@]/format=BGR/format=NV12}"
fi

generator="is the board's data generator: its test pattern sees no light, so it cannot be calibrated"
if [ -n "${tool[calibrate]:-}" ] && in_group calibrate_words; then
  # The tool streams for minutes once it measures: a refusal comes before that, and a case that would measure ends.
  cli_command=(timeout 300 "${tool[calibrate]}")
  case_ no-arguments 2 "norva_calibrate: give an OUTPUT_FOLDER (--help says what each option takes)"$'\n'"Usage: norva_calibrate [options] [--] OUTPUT_FOLDER" --
  # Numbers as every command line reads them: a value taken goes on to the sensor, whose refusal then ends the run.
  number_spellings mode 1 65535 "norva_calibrate: --mode: '{}' is not a whole number from 0 to 65535" \
    2 "norva_calibrate: --sensor: 'ZYNQ' $generator" -- --sensor ZYNQ --mode {} out
  number_spellings tile 16 32768 "norva_calibrate: --tile: '{}' is not a whole number from 16 to 32768" \
    2 "norva_calibrate: --sensor: 'ZYNQ' $generator" -- --sensor ZYNQ --tile {} out
  case_ temperatures-spelt 2 "norva_calibrate: --sensor: 'ZYNQ' $generator" \
    -- --sensor ZYNQ --temperatures "+3000, 6500,0x1F40,4e3" --shading +3000 out
  case_ temperatures-two-signs 2 "norva_calibrate: --temperatures: '++3000' is not a number from 2000 to 10000" \
    -- --temperatures ++3000,6500 out
  # "--" ends the options: an output folder that begins with '-' follows it, and an option after it is an operand.
  case_ dash-folder 2 "norva_calibrate: --sensor: 'ZYNQ' $generator" -- --sensor ZYNQ -- -o
  case_ option-after-dash 2 "norva_calibrate: 1: one output folder only" -- -- --mode 1
  case_ mode-letters 2 "norva_calibrate: --mode: 'abc' is not a whole number from 0 to 65535" -- --mode abc out
  case_ mode-wraps 2 "norva_calibrate: --mode: '4294967296' is not a whole number from 0 to 65535" -- --mode 4294967296 out
  case_ tile-not-power 2 "norva_calibrate: --tile: '48' is not a power of two" -- --tile 48 out
  case_ temperature-letters 2 "norva_calibrate: --temperatures: '3000K' is not a number from 2000 to 10000" \
    -- --temperatures 3000K,6500 out
  case_ temperature-beyond-light 2 "norva_calibrate: --temperatures: '12000' is not a number from 2000 to 10000" \
    -- --temperatures 3000,12000 out
  case_ shading-letters 2 "norva_calibrate: --shading: 'x' is not a number from 2000 to 10000" -- --shading 3000,x out
fi
if [ -n "${tool[calibrate]:-}" ] && in_group calibrate_folders; then
  cli_command=(timeout 300 "${tool[calibrate]}")
  # Output folders it cannot use, refused before any work and leaving nothing: a FIFO or a device in its place, a
  # link that loops or leads nowhere, a name or a path longer than the system takes, a parent that is a file.
  unusable_folders
  mkdir -p "$scratch/work-fifo-folder"
  mkfifo "$scratch/work-fifo-folder/out"
  case_ fifo-folder 1 "norva_calibrate: cannot write into the output folder out: a file of that name exists" -- out
  case_ device-folder 1 "norva_calibrate: cannot write into the output folder /dev/full: a file of that name exists" \
    -- /dev/full
  case_ link-loop 1 "norva_calibrate: cannot write into the output folder out: it is a symbolic link that loops" -- out
  case_ dangling-link 1 "norva_calibrate: cannot write into the output folder out: it is a dangling symbolic link" -- out
  case_ name-too-long 1 "norva_calibrate: cannot write into the output folder deep/$long_name: File name too long" \
    -- "deep/$long_name"
  case_ path-too-long 1 "norva_calibrate: cannot write into the output folder $long_path/out: File name too long" \
    -- "$long_path/out"
  case_ folder-below-a-file 1 "norva_calibrate: cannot write into the output folder a-file/out: Not a directory" \
    -- a-file/out
  case_ base-missing 1 "norva_calibrate: cannot read the base setup file none.txt: No such file or directory" \
    -- --base none.txt out
  # What the sensor's driver says of its modes and of itself, and a tile its frame cannot take, before any filming.
  case_ mode-not-of-sensor 2 \
    "norva_calibrate: --mode 99: Mode 99 is not a mode of the sensor: its modes are 0-3, 16-19, 32-33." \
    -- --mode 99 out
  # A sensor the board does not carry is the machine's fault (status 1), whatever the mode asked for: the platform's
  # reason names its variable and what the board carries.
  case_ sensor-not-plugged 1 "norva_calibrate: IMX219_0: No sensor answers at I2C address 0x10 on /dev/i2c-1: the board carries \"OV4689_0\" (NORVA_SIM_SENSORS)." \
    NORVA_SIM_SENSORS=OV4689_0 -- --sensor IMX219_0 out
  case_ ar330-not-plugged 1 "norva_calibrate: AR330: No sensor answers at I2C address 0x10 on /dev/i2c-0: the board carries \"OV4689_0\" (NORVA_SIM_SENSORS)." \
    NORVA_SIM_SENSORS=OV4689_0 -- --sensor AR330 --mode 0 out
  # The data generator plays a test pattern that sees no light: nothing of it can be calibrated, on any board.
  case_ generator-not-plugged 2 "norva_calibrate: --sensor: 'ZYNQ' $generator" NORVA_SIM_SENSORS=OV4689_0 -- --sensor ZYNQ out
  case_ generator-plugged 2 "norva_calibrate: --sensor: 'ZYNQ' $generator" NORVA_SIM_SENSORS=ZYNQ -- --sensor ZYNQ out
  case_ board-names-no-sensor 1 "norva_calibrate: OV4689_0: No sensor answers at I2C address 0x36 on /dev/i2c-1: the board carries no sensor (NORVA_SIM_SENSORS is set but names none)." \
    NORVA_SIM_SENSORS= -- out
  case_ tile-beyond-frame 2 \
    "norva_calibrate: --tile: 32768 does not fit the 2688x1520 frame of OV4689_0 in mode 0: it takes a tile from 16 to 256" \
    -- --tile 32768 out
  case_ tile-beyond-small-mode 2 \
    "norva_calibrate: --tile: 256 does not fit the 1344x760 frame of OV4689_0 in mode 3: it takes a tile from 16 to 128" \
    -- --mode 3 --tile 256 out
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
