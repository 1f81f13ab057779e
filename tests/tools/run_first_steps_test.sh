#!/usr/bin/env bash
# What ./run.sh and scripts/calibrate.sh do before and during their build. A wrong command line, environment or
# output folder is refused before they look at the packages, configure or build: the closing line the main job (or
# the calibration tool) gives, nothing left, no build folder. The build says how far it is: a line per tenth at most,
# none when there is nothing to build, no word that the log check of .ci/run takes for a warning or an error.
# Both scripts run from a copy of themselves, scripts/, data/, the sensor registry's source and the calibration tool's
# help text and tables without a build folder; dpkg-query and cmake are
# stand-ins that note each call (dpkg-query finds every package installed; cmake configures at once and builds by
# printing what a build prints, FAKE_BUILD choosing make's lines, ninja's, or those of a build with nothing to do).
# Usage: run_first_steps_test.sh <source folder> [<norva_calibrate> [group]] (an empty <norva_calibrate>: none)
# The cases come in groups that share nothing, each a CTest test of its own: "run" (run.sh's checks), "calibrate"
# and "calibrate_more" (calibrate.sh's refusals of the tool's command lines, a half each), "calibrate_words" (its numbers, arguments, board, help and
# folders), "modes" and "frames" (the tables against the drivers), "build" (the build's progress and what the checks
# take on to it); no group: all of them.
# With the calibration tool, each wrong command line the script refuses is also given to the tool, which must refuse
# it the same way: the script's checks and the tool's do not drift apart.
set -uo pipefail
source_dir=$(realpath "$1")
calibrate_tool=${2:+$(realpath "$2")}
# shellcheck source=cli_cases.sh
source "$(dirname "$0")/cli_cases.sh"
case_groups run_first_steps_test.sh "${3:-}" run calibrate calibrate_more calibrate_words modes frames build
main_job_setup

tree="$scratch/tree"
mkdir -p "$tree/scripts"
cp "$source_dir/run.sh" "$tree/"
cp "$source_dir"/scripts/*.sh "$tree/scripts/"
cp -r "$source_dir/data" "$tree/"
# What the scripts read of the sources without building: the sensor registry's names, the simulated platform's
# variables and board table, the calibration tool's help.
mkdir -p "$tree/sensorapi/src" "$tree/platform/src" "$tree/tools"
cp "$source_dir/sensorapi/src/sensor_registry.cpp" "$tree/sensorapi/src/"
cp "$source_dir/platform/src/sim_environment.cpp" "$source_dir/platform/src/sim_default_board.cpp" "$tree/platform/src/"
cp "$source_dir/tools/norva_calibrate_usage.txt" "$source_dir/tools/sensor_modes.txt" "$source_dir/tools/sensor_frames.txt" \
  "$tree/tools/"

mkdir -p "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<EOS
#!/bin/sh
echo "dpkg-query \$*" >>"$scratch/called"
printf 'install ok installed'
EOS
cat >"$scratch/bin/cmake" <<EOS
#!/bin/sh
echo "cmake \$*" >>"$scratch/called"
case " \$* " in *" --build "*) ;; *) exit 0 ;; esac
# An up-to-date part first: make's percentages of targets already built are no progress of this build.
printf '[ 95%%] Built target norva_common\n'
i=0
while [ \$i -le 200 ]; do
  case "\${FAKE_BUILD:-make}" in
  make) printf '[%3d%%] Building CXX object ispc/CMakeFiles/norva_ispc.dir/f%d.cpp.o\n' \$((i / 2)) \$i ;;
  ninja) printf '[%d/201] Building CXX object ispc/CMakeFiles/norva_ispc.dir/f%d.cpp.o\n' \$((i + 1)) \$i ;;
  *) printf '[%3d%%] Built target norva_f%d\n' \$((i / 2)) \$i ;;
  esac
  [ "\${FAKE_BUILD:-make}" = up-to-date ] || echo "f\$i.cpp:1:1: warning: unused variable 'x' [-Wunused-variable]"
  i=\$((i + 1))
done
EOS
chmod +x "$scratch/bin/dpkg-query" "$scratch/bin/cmake"
export PATH="$scratch/bin:$PATH"
tree_before=$(cd "$tree" && find . | sort)

# refused NAME STATUS STDERR [env VAR=VALUE...] -- ARGS: a case (case_) that must have called neither dpkg-query nor
# cmake, nor left anything in the tree.
refused() {
  local name=$1
  rm -f "$scratch/called"
  case_ "$@"
  local problems=()
  [ ! -e "$scratch/called" ] || problems+=("ran before refusing: $(tr '\n' ';' <"$scratch/called")")
  [ "$(cd "$tree" && find . | sort)" = "$tree_before" ] ||
    problems+=("left in the tree: $(diff <(echo "$tree_before") <(cd "$tree" && find . | sort) | grep '^>' | head -3)")
  [ ${#problems[@]} -eq 0 ] || report_case "$name: nothing run, nothing left"
}

# The words of the refusals.
board_sensors="AR330, GC5035, GC8034, IMX219_0, IMX219_1, IMX327, IMX335, IMX415, IMX477_0, IMX477_1, IMX662, \
OV10823_0, OV10823_1, OV2718_0, OV2718_1, OV4688, OV4689_0, OV4689_1, OV5647_0, OV5647_1, OV5695_0, OV5695_1, \
OV5695_2, S5K3P9, ZYNQ"
# The sensors the calibration films: the board's but its data generator, whose test pattern sees no light.
camera_sensors=${board_sensors/ ZYNQ/}
camera_sensors=${camera_sensors%,}
generator="is the board's data generator: its test pattern sees no light, so it cannot be calibrated"
kelvin="must be a colour temperature in kelvin from 2000 to 10000"
fps="must be a number of frames per second from 1e-09 to 1000"

# ---- run.sh: the main job's checks, before anything else ----
if in_group run; then
  cli_command=("$tree/run.sh")
  unusable_folders
  mkdir -p "$scratch/work-fifo"
  mkfifo "$scratch/work-fifo/out"
  refused frames-word 2 "run.sh: --frames abc: a whole number from 1 to 1000" -- --frames abc out
  refused frames-missing 2 "run.sh: --frames: give a number of frames (see ./run.sh --help)" -- --frames
  refused unknown-option 2 "run.sh: unknown option --bogus: see ./run.sh --help" -- --bogus out
  refused extra-argument 2 "run.sh: extra argument two: one output folder at most (see ./run.sh --help)" -- one two
  refused bad-platform 2 'run.sh: NORVA_PLATFORM="simulation": must be "sim" or "hw"' NORVA_PLATFORM=simulation -- out
  refused frames-beyond-shell 2 "run.sh: --frames 9223372036854775808: a whole number from 1 to 1000" \
    -- --frames 9223372036854775808 out
  refused frames-zeros 2 "run.sh: --frames 00000000000000000000: a whole number from 1 to 1000" -- --frames 00000000000000000000 out
  # The simulated world's variables, as the platform reads them, with what each takes.
  refused illuminant-negative 2 "run.sh: NORVA_SIM_ILLUMINANT=\"-5\": $kelvin" NORVA_SIM_ILLUMINANT=-5 -- out
  refused illuminant-unit 2 "run.sh: NORVA_SIM_ILLUMINANT=\"3000K\": $kelvin" NORVA_SIM_ILLUMINANT=3000K -- out
  refused illuminant-blank-last 2 "run.sh: NORVA_SIM_ILLUMINANT=\"3000 \": $kelvin" "NORVA_SIM_ILLUMINANT=3000 " -- out
  refused light-infinite 2 'run.sh: NORVA_SIM_LIGHT="inf": must be a light level (a factor) from 0 to 100' \
    NORVA_SIM_LIGHT=inf -- out
  refused light-word 2 'run.sh: NORVA_SIM_LIGHT="x": must be a light level (a factor) from 0 to 100' \
    NORVA_SIM_LIGHT=x -- out
  refused light-negative 2 'run.sh: NORVA_SIM_LIGHT="-1": must be a light level (a factor) from 0 to 100' \
    NORVA_SIM_LIGHT=-1 -- out
  # A quote first is a character's code to the shell's printf, never a number to C.
  refused light-quote 2 "run.sh: NORVA_SIM_LIGHT=\"'5\": must be a light level (a factor) from 0 to 100" \
    "NORVA_SIM_LIGHT='5" -- out
  refused paced-word 2 "run.sh: NORVA_SIM_PACED_FPS=\"abc\": $fps" NORVA_SIM_PACED_FPS=abc -- out
  refused paced-zero 2 "run.sh: NORVA_SIM_PACED_FPS=\"0\": $fps" NORVA_SIM_PACED_FPS=0 -- out
  refused paced-beyond 2 "run.sh: NORVA_SIM_PACED_FPS=\"1001\": $fps" NORVA_SIM_PACED_FPS=1001 -- out
  refused paced-nan 2 "run.sh: NORVA_SIM_PACED_FPS=\"nan\": $fps" NORVA_SIM_PACED_FPS=nan -- out
  refused paced-beyond-the-longest-wait 2 "run.sh: NORVA_SIM_PACED_FPS=\"1e-300\": $fps" NORVA_SIM_PACED_FPS=1e-300 -- out
  refused threads-fraction 2 'run.sh: NORVA_SIM_THREADS="2.5": must be a number of model threads from 1 to 64' \
    NORVA_SIM_THREADS=2.5 -- out
  refused threads-zero 2 'run.sh: NORVA_SIM_THREADS="0": must be a number of model threads from 1 to 64' \
    NORVA_SIM_THREADS=0 -- out
  refused error-every-negative 2 \
    'run.sh: NORVA_SIM_ERROR_EVERY="-3": must be a number of frames (0: none erroneous) from 0 to 1000000000' \
    NORVA_SIM_ERROR_EVERY=-3 -- out
  refused dmabuf-word 2 'run.sh: NORVA_SIM_DMABUF_ABSENT="yes": must be 0 or 1' NORVA_SIM_DMABUF_ABSENT=yes -- out
  refused scene-word 2 'run.sh: NORVA_SIM_SCENE="white": must be "chart" or "flat"' NORVA_SIM_SCENE=white -- out
  refused sensors-unknown 2 \
    "run.sh: NORVA_SIM_SENSORS=\"OV4689_7\": \"OV4689_7\" is not a sensor of the simulated board: $board_sensors" \
    NORVA_SIM_SENSORS=OV4689_7 -- out
  refused sensors-lower-case 2 \
    "run.sh: NORVA_SIM_SENSORS=\"OV4689_0,imx219_1\": \"imx219_1\" is not a sensor of the simulated board: $board_sensors" \
    NORVA_SIM_SENSORS=OV4689_0,imx219_1 -- out
  slot="sit at one slot (imager port"
  refused sensors-one-slot 2 \
    "run.sh: NORVA_SIM_SENSORS=\"OV4689_0,IMX219_0\": \"OV4689_0\" and \"IMX219_0\" $slot 0); one sensor per slot" \
    NORVA_SIM_SENSORS=OV4689_0,IMX219_0 -- out
  refused sensors-twice 2 \
    "run.sh: NORVA_SIM_SENSORS=\"OV4689_0,OV4689_0\": \"OV4689_0\" and \"OV4689_0\" $slot 0); one sensor per slot" \
    NORVA_SIM_SENSORS=OV4689_0,OV4689_0 -- out
  refused sensors-third-slot 2 \
    "run.sh: NORVA_SIM_SENSORS=\"OV5695_1,OV5695_2,OV4689_0\": \"OV5695_1\" and \"OV5695_2\" $slot 1); one sensor per slot" \
    NORVA_SIM_SENSORS=OV5695_1,OV5695_2,OV4689_0 -- out
  refused sensors-without-main 2 'run.sh: NORVA_SIM_SENSORS="IMX219_1": the main job films OV4689_0: the board must carry it' \
    NORVA_SIM_SENSORS=IMX219_1 -- out
  refused link-loop 1 "run.sh: cannot create the output folder out: it is a symbolic link that loops" -- out
  refused dangling-link 1 "run.sh: cannot create the output folder out: it is a dangling symbolic link" -- out
  refused fifo 1 "run.sh: cannot create the output folder out: a file of that name exists" -- out
  refused not-empty-folder 1 "run.sh: cannot create the output folder .: it exists and is not empty" -- .
  refused not-a-folder 1 "run.sh: cannot create the output folder a-file/out: Not a directory" -- a-file/out
  # Refusals of the system, seen when the folders are made: the folders made on the way are removed again.
  refused name-too-long 1 "run.sh: cannot create the output folder deep/er/$long_name: File name too long" \
    -- deep/er/$long_name
  refused path-too-long 1 "run.sh: cannot create the output folder $long_path/out: File name too long" \
    -- "$long_path/out"
  refused default-folder-is-file 1 "run.sh: cannot create the output folder a-file: a file of that name exists" \
    NORVA_OUTPUT_DIR=a-file --
fi

# ---- scripts/calibrate.sh: the tool's command line and the folders it writes, before the build ----
# calibrate_case NAME STATUS MESSAGE ARGS...: the script refuses ARGS with MESSAGE and STATUS, and so does the tool.
calibrate_case() {
  local name=$1 status=$2 message=$3 board=OV4689_0 k got tool_status
  shift 3
  refused "$name" "$status" "$message" -- "$@"
  [ -n "$calibrate_tool" ] || return 0
  # The tool itself, from the repository's root as the script runs it (GLib's allocations left at exit are not its
  # own). Where it asks for the output folder (an option given last took the output folder as its value), the
  # script names the option instead.
  # The board carries the sensor named, as the script has it.
  local argv=("$@")
  for ((k = 0; k + 1 < ${#argv[@]}; k++)); do [ "${argv[k]}" != --sensor ] || board=${argv[k + 1]}; done
  got=$(cd "$tree" && GST_REGISTRY="$scratch/registry.bin" ASAN_OPTIONS=detect_leaks=0 NORVA_SIM_SENSORS="$board" \
    "$calibrate_tool" "$@" data/setup 2>&1 >/dev/null </dev/null)
  tool_status=$?
  problems=()
  [ "$tool_status" -eq "$status" ] || problems+=("the tool's exit status $tool_status, expected $status")
  [ "$got" = "$message" ] || [[ "$got" == "norva_calibrate: give an OUTPUT_FOLDER "* ]] || problems+=("the tool says: $got")
  [ ${#problems[@]} -eq 0 ] || report_case "$name: the same as the tool"
}

if in_group calibrate || in_group calibrate_more; then
  cli_command=("$tree/scripts/calibrate.sh")
  if in_group calibrate; then
    # The calibration runs on the simulated board alone: "hw" is refused as well, not run on the simulator unasked.
    for platform in simulation hw; do
      refused "calibrate-platform-$platform" 2 \
        "calibrate.sh: NORVA_PLATFORM=\"$platform\": must be \"sim\": the calibration runs on the simulated board" \
        NORVA_PLATFORM=$platform --
    done
  fi
  calibrate_refusals=(
    "2|norva_calibrate: --mode: 'abc' is not a whole number from 0 to 65535|--mode abc"
    "2|norva_calibrate: --mode: '-1' is not a whole number from 0 to 65535|--mode -1"
    "2|norva_calibrate: --mode: '++5' is not a whole number from 0 to 65535|--mode ++5"
    "2|norva_calibrate: --mode: '5.5' is not a whole number from 0 to 65535|--mode 5.5"
    "2|norva_calibrate: --mode 5: Mode 5 is not a mode of the sensor: its modes are 0-3, 16-19, 32-33.|--mode +5"
    "2|norva_calibrate: --mode 20: Mode 20 is not a mode of the sensor: its modes are 0-3, 16-19, 32-33.|--mode 0x14"
    "2|norva_calibrate: --tile: '+24' is not a power of two|--tile +24"
    "2|norva_calibrate: --tile: 32768 does not fit the 2688x1520 frame of OV4689_0 in mode 0: it takes a tile from 16 to 256|--tile +32768"
    "2|norva_calibrate: --sensor: 'ZYNQ' $generator|--sensor ZYNQ --temperatures +3000,0x1F40 --shading 3e3"
    "2|norva_calibrate: --sensor: 'ZYNQ' $generator|--sensor ZYNQ --"
    "2|norva_calibrate: --mode: '99999999999999999999' is not a whole number from 0 to 65535|--mode 99999999999999999999"
    "2|norva_calibrate: --tile: '24' is not a power of two|--tile 24"
    "2|norva_calibrate: --tile: '0024' is not a power of two|--tile 0024"
    "2|norva_calibrate: --tile: '8' is not a whole number from 16 to 32768|--tile 8"
    "2|norva_calibrate: --temperatures: not a list of 2 to 20 different temperatures|--temperatures 3000"
    "2|norva_calibrate: --temperatures: not a list of 2 to 20 different temperatures|--temperatures 3000,3000"
    "2|norva_calibrate: --temperatures: not a list of 2 to 20 different temperatures|--temperatures 3e3,3000."
    "2|norva_calibrate: --temperatures: 'warm' is not a number from 2000 to 10000|--temperatures 3000,warm"
    "2|norva_calibrate: --temperatures: '1000' is not a number from 2000 to 10000|--temperatures 1000,3000"
    "2|norva_calibrate: --temperatures: '1e999' is not a number from 2000 to 10000|--temperatures 3000,1e999"
    "2|norva_calibrate: --temperatures: '' is not a number from 2000 to 10000|--temperatures 3000,6500,,"
    "2|norva_calibrate: --shading: '' is not a number from 2000 to 10000|--shading 3000,,6500"
    "2|norva_calibrate: --shading: '' is not a number from 2000 to 10000|--shading ,"
    "2|norva_calibrate: --shading 4500: not among the measured temperatures, 2800,3000,4000,5000,6500,7500 (the default)|--shading 4500"
    "2|norva_calibrate: --shading 3000 (of the default 3000,6500): not among the measured temperatures, 2800,6500 (--temperatures)|--temperatures 2800,6500"
    "2|norva_calibrate: --shading 3000 (of the default 3000,6500): not among the measured temperatures, 2800,6500 (--temperatures)|--temperatures 6.5e3,+2800"
    "2|norva_calibrate: --shading 4500: not among the measured temperatures, 2800,6500 (--temperatures)|--shading 6500,4500 --temperatures 2800,6500"
    "2|norva_calibrate: --name: a name without blanks or slashes|--name a/b"
    "2|norva_calibrate: --sensor: unknown option, or its value is missing (--help lists them)|--sensor"
    "2|norva_calibrate: --bogus: unknown option, or its value is missing (--help lists them)|--bogus 1"
    "2|norva_calibrate: --sensor: '_0' is not a camera sensor of the simulated board: $camera_sensors|--sensor _0"
    "2|norva_calibrate: --sensor: 'NOPE' is not a camera sensor of the simulated board: $camera_sensors|--sensor NOPE"
    "2|norva_calibrate: --sensor: 'ov4689_0' is not a camera sensor of the simulated board: $camera_sensors|--sensor ov4689_0"
    "1|norva_calibrate: cannot read the base setup file nowhere.txt: No such file or directory|--base nowhere.txt"
    "1|norva_calibrate: cannot read the base setup file data: Is a directory|--base data"
    "2|norva_calibrate: --mode 99: Mode 99 is not a mode of the sensor: its modes are 0-3, 16-19, 32-33.|--mode 99"
    "2|norva_calibrate: --mode 4: Mode 4 is not a mode of the sensor: its modes are 0-3, 16-19, 32-33.|--mode 0004"
    "2|norva_calibrate: --mode 7: Mode 7 is not a mode of the sensor: its only mode is 0.|--sensor OV4688 --mode 7"
    "2|norva_calibrate: --tile: 32768 does not fit the 2688x1520 frame of OV4689_0 in mode 0: it takes a tile from 16 to 256|--tile 32768"
    "2|norva_calibrate: --tile: 256 does not fit the 1280x720 frame of AR330 in mode 1: it takes a tile from 16 to 128|--sensor AR330 --mode 0001 --tile 0256"
    "2|norva_calibrate: --sensor: 'ZYNQ' $generator|--sensor ZYNQ"
    "2|norva_calibrate: --sensor: 'ZYNQ' $generator|--sensor ZYNQ --mode 1 --tile 16"
  )
  # Each of the two groups takes a half of the list.
  half=$(((${#calibrate_refusals[@]} + 1) / 2))
  first=0 count=${#calibrate_refusals[@]}
  [ "$group" != calibrate ] || count=$half
  [ "$group" != calibrate_more ] || { first=$half; count=$((count - half)); }
  for entry in "${calibrate_refusals[@]:first:count}"; do
    IFS='|' read -r status message args <<<"$entry"
    read -ra argv <<<"$args"
    calibrate_case "calibrate_${args//[^A-Za-z0-9,.-]/_}" "$status" "$message" "${argv[@]}"
  done
fi
if in_group calibrate_words; then
  cli_command=("$tree/scripts/calibrate.sh")
  # Every spelling of a number as the tool reads it (a value taken goes on to the sensor, which the data generator
  # cannot be): the script's refusal is the tool's, letter for letter.
  for entry in "plus|+1|" "blank-first| 1|" "exponent|1e0|" "two-signs|++1|x" "blank-after|1 |x" "letter-after|1x|x" \
    "sign-only|+|x" "empty||x" "negative|-1|x" "fraction|1.5|x" "beyond|65536|x"; do
    IFS='|' read -r kind text wrong <<<"$entry"
    message="norva_calibrate: --sensor: 'ZYNQ' $generator"
    [ -z "$wrong" ] || message="norva_calibrate: --mode: '$text' is not a whole number from 0 to 65535"
    calibrate_case "calibrate-mode-$kind" 2 "$message" --sensor ZYNQ --mode "$text"
  done
  calibrate_case calibrate-temperatures-blank 2 "norva_calibrate: --sensor: 'ZYNQ' $generator" \
    --sensor ZYNQ --temperatures " 3000,+6500"
  # An argument that is not an option: the script gives the output folder itself, and names what was typed.
  # After "--" too, an argument is no option: the script names it as it names an output folder.
  refused calibrate-dash-operand 2 \
    "calibrate.sh: -o: the script takes no output folder: it writes into data/setup (see --help)" -- -- -o
  refused calibrate-dash-option 2 \
    "calibrate.sh: --help: the script takes no output folder: it writes into data/setup (see --help)" -- -- --help
  refused calibrate-output-folder 2 \
    "calibrate.sh: somewhere: the script takes no output folder: it writes into data/setup (see --help)" -- somewhere
  # The simulated platform's variables, as the platform refuses them once the tool sets the sensor up: a board the
  # caller plugged must carry the sensor calibrated.
  refused calibrate-board-without-sensor 2 \
    'calibrate.sh: NORVA_SIM_SENSORS="OV4689_0": the calibration films IMX219_0: the board must carry it' \
    NORVA_SIM_SENSORS=OV4689_0 -- --sensor IMX219_0
  # Set but empty, the variable is a board without sensors, which carries none to calibrate (as run.sh has it).
  refused calibrate-board-empty 2 'calibrate.sh: NORVA_SIM_SENSORS="": the calibration films OV4689_0: the board must carry it' \
    NORVA_SIM_SENSORS= --
  refused calibrate-board-empty-other-sensor 2 \
    'calibrate.sh: NORVA_SIM_SENSORS="": the calibration films IMX219_0: the board must carry it' NORVA_SIM_SENSORS= -- --sensor IMX219_0
  refused calibrate-paced-beyond-the-longest-wait 2 "calibrate.sh: NORVA_SIM_PACED_FPS=\"1e-300\": $fps" \
    NORVA_SIM_PACED_FPS=1e-300 --
  # Its help at once, without configuring or building: a line saying what the script gives the tool, then the tool's
  # own text (the tool's --help prints the same).
  refused calibrate-help 0 "" -- --help --bogus
  problems=()
  head -n 1 "$scratch/calibrate-help.out" | grep -q "OUTPUT_FOLDER data/setup" || problems+=("no word of the output folder")
  grep -q "^  --sensor NAME " "$scratch/calibrate-help.out" || problems+=("no --sensor line in its help")
  if [ -n "$calibrate_tool" ]; then
    cmp -s <(tail -n +2 "$scratch/calibrate-help.out") <(ASAN_OPTIONS=detect_leaks=0 "$calibrate_tool" --help 2>/dev/null) ||
      problems+=("not the tool's help text")
  fi
  report_case "calibrate-help: the tool's text"
  # The folders the tool writes into: data/setup/NAME and data/setup/NAME.txt.
  ln -s loop "$tree/data/setup/loop"
  mkfifo "$tree/data/setup/fifo.txt"
  tree_before=$(cd "$tree" && find . | sort)
  refused calibrate-folder-loops 1 \
    "calibrate.sh: cannot make the folder data/setup/loop: it is a symbolic link that loops" -- --name loop
  refused calibrate-setup-file-fifo 1 "calibrate.sh: cannot write data/setup/fifo.txt: it is not a regular file" \
    -- --name fifo
  refused calibrate-folder-is-file 1 "calibrate.sh: cannot make the folder data/setup/fifo.txt: a file of that name exists" \
    -- --name fifo.txt
  # A base setup file that is not a regular file, refused with the tool's words (the FIFO is not opened: nothing waits).
  calibrate_case calibrate-base-fifo 1 "norva_calibrate: cannot read the base setup file data/setup/fifo.txt: it is not a regular file" \
    --base data/setup/fifo.txt
  calibrate_case calibrate-base-device 1 "norva_calibrate: cannot read the base setup file /dev/null: it is not a regular file" \
    --base /dev/null
  rm -f "$tree/data/setup/loop" "$tree/data/setup/fifo.txt"
fi
# The modes the script takes for each sensor (tools/sensor_modes.txt) are its driver's: the tool, which asks the
# driver, refuses a mode it does not have with the file's words, which the driver makes from its list of modes (a
# tile no frame holds stops the tool before any filming, had the mode been taken).
if in_group modes && [ -n "$calibrate_tool" ]; then
  while read -r sensor words; do
    [ -n "$sensor" ] && [ "${sensor:0:1}" != "#" ] || continue
    got=$(cd "$scratch" && ASAN_OPTIONS=detect_leaks=0 NORVA_SIM_SENSORS="$sensor" timeout 120 "$calibrate_tool" \
      --sensor "$sensor" --mode 255 --tile 32768 modes-out 2>&1 >/dev/null </dev/null | tail -n 1)
    problems=()
    [ "$got" = "norva_calibrate: --mode 255: Mode 255 is not a mode of the sensor: $words" ] ||
      problems+=("the tool says: $got")
    report_case "modes of $sensor: the driver's"
  done <"$source_dir/tools/sensor_modes.txt"
fi
# The frame of each mode the script holds a tile against (tools/sensor_frames.txt) is its driver's: the tool, which
# sets the mode up, names the same frame when it refuses a tile no frame holds. The first mode of each sensor here;
# every line of the table is held against its driver in one process by the test SensorFramesTable.
if in_group frames && [ -n "$calibrate_tool" ]; then
  previous=""
  while read -r sensor mode frame; do
    [ -n "$sensor" ] && [ "${sensor:0:1}" != "#" ] && [ "$sensor" != "$previous" ] || continue
    previous=$sensor
    got=$(cd "$scratch" && ASAN_OPTIONS=detect_leaks=0 NORVA_SIM_SENSORS="$sensor" timeout 120 "$calibrate_tool" \
      --sensor "$sensor" --mode "$mode" --tile 32768 frames-out 2>&1 >/dev/null </dev/null | tail -n 1)
    problems=()
    [[ "$got" == "norva_calibrate: --tile: 32768 does not fit the $frame frame of $sensor in mode $mode: "* ]] ||
      problems+=("the tool says: $got")
    report_case "frame of $sensor in mode $mode: the driver's"
  done <"$source_dir/tools/sensor_frames.txt"
fi

# ---- the build's progress ----
if in_group build; then
  cli_command=("$tree/run.sh")
  no_plugin="run.sh: no plug-in in $tree/build/release/gst/plugin: build the project first (./run.sh does)"
  for build in make ninja up-to-date; do
    case_ "progress-$build" 2 "$no_plugin" FAKE_BUILD=$build -- out
    problems=()
    shown=$(grep -E " [0-9]+ %$" "$scratch/progress-$build.out" | sed -E 's/.* ([0-9]+) %$/\1/' | tr '\n' ' ')
    if [ "$build" = up-to-date ]; then
      [ -z "$shown" ] || problems+=("progress of a build with nothing to do: $shown")
    else
      # One line as each tenth is reached, from the first line of work: 0 %, 10 %, ... 100 %.
      [ "$shown" = "0 10 20 30 40 50 60 70 80 90 100 " ] || problems+=("percentages shown: $shown")
    fi
    if grep -iE "^(WARNING|ERROR)|warning" "$scratch/progress-$build.out" "$scratch/progress-$build.err"; then
      problems+=("a line the log check takes for a warning")
    fi
    report_case "progress-$build: what it shows"
  done

  # What the checks take goes on to the build (here one with nothing to do): every spelling of the light's numbers the
  # simulated platform reads (as C's strtod reads them whole), and an output folder whose name begins with '-' after
  # "--" or in NORVA_OUTPUT_DIR, made and removed again by the checks.
  for entry in "illuminant-plus|NORVA_SIM_ILLUMINANT=+3000" "light-plus|NORVA_SIM_LIGHT=+0.5" \
    "illuminant-hexadecimal|NORVA_SIM_ILLUMINANT=0xBB8" "illuminant-blank-first|NORVA_SIM_ILLUMINANT= 3000" \
    "light-underflow|NORVA_SIM_LIGHT=1e-999" "threads-plus|NORVA_SIM_THREADS=+2" "paced-blank-first|NORVA_SIM_PACED_FPS= 30" \
    "error-every-hexadecimal|NORVA_SIM_ERROR_EVERY=0x10"; do
    case_ "taken-${entry%%|*}" 2 "$no_plugin" FAKE_BUILD=up-to-date "${entry#*|}" -- out
  done
  for folder in -out --help --version; do
    case_ "taken-dash-folder$folder" 2 "$no_plugin" FAKE_BUILD=up-to-date -- -- "$folder"
  done
  case_ taken-dash-output-dir 2 "$no_plugin" FAKE_BUILD=up-to-date NORVA_OUTPUT_DIR=-out --
  # The number of frames as every command line reads a number: taken on to the build, or refused in true words.
  number_spellings frames 5 1000 "run.sh: --frames {}: a whole number from 1 to 1000" 2 "$no_plugin" \
    FAKE_BUILD=up-to-date -- --frames {} out
fi

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
