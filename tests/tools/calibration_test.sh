#!/usr/bin/env bash
# The calibration of the simulated sensors:
#   1. the committed setup file of the default sensor loads through norvasrc under gst-launch-1.0 without a warning,
#      and so does the reference setup, which has no calibration and says so only as information (seen at that level,
#      which shows that the run's log is read);
#   2. the calibration tool runs (two lights, the sensor's small mode) and writes a setup file and grid files of
#      the right shape, which load through norvasrc without a warning too;
#   3. a calibration whose file would replace a folder is refused before it measures, and leaves the earlier one
#      as it was.
#   calibration_test.sh SOURCE_DIR PLUGIN_DIR CALIBRATE_TOOL
set -euo pipefail

root=$(realpath "$1")
plugin_dir=$2
tool=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../gst/gst_tools_env.sh
source "$(dirname "$(realpath "$0")")/../gst/gst_tools_env.sh"
norva_gst_env "$work" "$plugin_dir"
unset NORVA_SIM_SENSORS NORVA_SIM_ILLUMINANT NORVA_SIM_LIGHT NORVA_SIM_SCENE NORVA_LOG_LEVEL

# The lines of a run's output that warn or report an error.
warnings() { # output-file
  grep -E "WARNING|ERROR|CRITICAL" "$1" || true
}

# gst-launch-1.0 on the default sensor from the source tree (the setup file names its grids from there).
launch() { # name setup-file [element properties...]
  local name=$1 setup=$2
  shift 2
  (cd "$root" && timeout 120 gst-launch-1.0 norvasrc sensor=OV4689_0 setup-file="$setup" "$@" num-buffers=30 ! \
    fakesink >"$work/$name.txt" 2>&1) || fail "$name: gst-launch-1.0 failed: $(tail -5 "$work/$name.txt")"
}

# 1. The committed setup file.
committed="$root/data/setup/ov4689.txt"
[ -r "$committed" ] || fail "no $committed"
# At the information level (the element logs warnings and errors only unless NORVA_LOG_LEVEL says otherwise).
NORVA_LOG_LEVEL=2 launch reference "$root/data/setup/reference.txt" sensor-mode=3
grep -qF "'WB_CORRECTIONS' not defined" "$work/reference.txt" || fail "the reference setup's note is not seen"
grep -qF "'LSH_CTRL_CORRECTIONS' not defined" "$work/reference.txt" || fail "the reference setup's note is not seen"
[ -z "$(warnings "$work/reference.txt")" ] || fail "the reference setup warns: $(warnings "$work/reference.txt")"
# At the full frame too: its white-balance statistics fit one measurement with the setup's gamut clip.
launch committed "$committed"
[ -z "$(warnings "$work/committed.txt")" ] || fail "the committed setup warns: $(warnings "$work/committed.txt")"
# The grids fit the full frame; a smaller mode of the same field of view loads them too.
launch committed_small "$committed" sensor-mode=3
[ -z "$(warnings "$work/committed_small.txt")" ] ||
  fail "the committed setup warns in mode 3: $(warnings "$work/committed_small.txt")"
while read -r grid; do
  [ -r "$root/$grid" ] || fail "the committed setup names $grid, which is not in the source tree"
done < <(awk '$1 ~ /^LSH_CTRL_FILE_/ { print $2 }' "$committed")

# 2. A short calibration into a folder of the test's own. The tool finds the element in itself and takes the core
# elements from a registry of its own.
mkdir -p "$work/tool_plugins"
ln -sf "$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstcoreelements.so" "$work/tool_plugins/"
out="$work/calibration"
calibrate() { # output-file
  env -u LD_PRELOAD GST_REGISTRY="$work/tool_registry.bin" GST_PLUGIN_PATH_1_0="$work/tool_plugins" \
    timeout 600 "$tool" --mode 3 --temperatures 3000,6500 --name sim4689 "$out" >"$1" 2>&1
}
calibrate "$work/tool.txt" || fail "the calibration tool failed: $(tail -5 "$work/tool.txt")"
setup="$out/sim4689.txt"
[ -r "$setup" ] || fail "no $setup"
# The value count of a tag's line, or nothing when the file has no such line.
values() { awk -v tag="$1" '$1 == tag { n = 0; for (i = 2; i <= NF && $i !~ /^\/\//; i++) n++; print n }' "$setup"; }
value() { awk -v tag="$1" -v i="$2" '$1 == tag { print $(i + 1) }' "$setup"; }
expect_value() { # tag index expected
  [ "$(value "$1" "$2")" = "$3" ] || fail "$1 value $2 is '$(value "$1" "$2")', expected $3"
}
expect_values() { # tag count
  [ "$(values "$1")" = "$2" ] || fail "$1 has '$(values "$1")' values, expected $2"
}
expect_values BLC_SENSOR_BLACK 4
expect_value MGM_CLIP_MAX 1 1
expect_value WB_CORRECTIONS 1 2
expect_value WB_TEMPERATURE_0 1 3000
expect_value WB_TEMPERATURE_1 1 6500
for i in 0 1; do
  expect_values "WB_CCM_$i" 9
  expect_values "WB_OFFSETS_$i" 3
  expect_values "WB_GAINS_$i" 4
  expect_value "WB_GAINS_$i" 2 1
  expect_value "WB_GAINS_$i" 3 1
done
# Warm light is redder and less blue than daylight: it takes less red gain and more blue gain.
awk -v r0="$(value WB_GAINS_0 1)" -v r1="$(value WB_GAINS_1 1)" -v b0="$(value WB_GAINS_0 4)" \
  -v b1="$(value WB_GAINS_1 4)" 'BEGIN { exit !(r0 < 0.9 * r1 && b0 > 1.1 * b1) }' ||
  fail "gains at 3000 K ($(value WB_GAINS_0 1), $(value WB_GAINS_0 4)) against 6500 K ($(value WB_GAINS_1 1), $(value WB_GAINS_1 4))"
expect_value LSH_CTRL_CORRECTIONS 1 2
bits=$(value LSH_CTRL_BITS_DIFF 1)
if [ "${bits:-0}" -lt 4 ] || [ "${bits:-0}" -gt 10 ]; then fail "LSH_CTRL_BITS_DIFF is '$bits'"; fi
for i in 0 1; do
  grid=$(value "LSH_CTRL_FILE_$i" 1)
  expect_value "LSH_CTRL_TEMPERATURE_$i" 1 "$([ "$i" = 0 ] && echo 3000 || echo 6500)"
  expect_value "LSH_CTRL_SCALE_WB_$i" 1 1
  [ "$grid" = "$out/sim4689/lsh_$([ "$i" = 0 ] && echo 3000 || echo 6500)K.lsh" ] || fail "grid file $i is '$grid'"
  [ -r "$grid" ] || { fail "no grid file $grid"; continue; }
  # "LSH", version 1, then width, height and tile: 672 x 380 cells in tiles of 32 need 22 x 13 vertices.
  header=$(od -An -tu4 -N20 -w20 "$grid" | tr -s " " | sed "s/^ //")
  [ "$(head -c 3 "$grid")" = "LSH" ] || fail "$grid does not start with LSH"
  [ "${header#* }" = "1 22 13 32" ] || fail "$grid header reads '$header'"
  [ "$(stat -c %s "$grid")" -eq $((20 + 4 * 22 * 13 * 4)) ] || fail "$grid holds $(stat -c %s "$grid") bytes"
done
grep -qE "^check: .* [0-9.]+ % with the new one" "$work/tool.txt" || fail "the tool printed no check: $(tail -3 "$work/tool.txt")"
launch tool_setup "$setup" sensor-mode=3

# 3. A calibration whose file would replace a folder (a folder stands where its second grid goes) is refused before it
# measures anything, saying why, and leaves the earlier calibration in the folder as it was, with nothing of its own.
echo earlier >"$out/sim4689/lsh_3000K.lsh"
rm "$out/sim4689/lsh_6500K.lsh"
mkdir "$out/sim4689/lsh_6500K.lsh"
listing() { (cd "$out" && find . | sort && find . -type f -exec md5sum {} + | sort); }
before=$(listing)
if calibrate "$work/blocked.txt"; then
  fail "the calibration succeeded with a folder in the place of a grid"
fi
grep -qxF "norva_calibrate: cannot write into the output folder $out: $out/sim4689/lsh_6500K.lsh: Is a directory" \
  "$work/blocked.txt" || fail "no reason given: $(tail -3 "$work/blocked.txt")"
! grep -qE "^(black level|check):" "$work/blocked.txt" || fail "refused only after measuring: $(cat "$work/blocked.txt")"
[ "$(listing)" = "$before" ] || fail "a failed calibration changed the folder: $(diff <(echo "$before") <(listing))"

# 4. A calibration over an earlier one keeps who may use the files it replaces: permission bits, ACL (a named user
# and a mask; a deny entry) and, as root, owner and group.
rmdir "$out/sim4689/lsh_6500K.lsh"
grid="$out/sim4689/lsh_3000K.lsh"
access() { for f in "$setup" "$grid"; do stat -c "%n %a %u %g" "$f" && getfacl -cpn "$f" 2>/dev/null; done; }
chmod 0640 "$setup" "$grid"
[ "$(id -u)" -ne 0 ] || chown 1234:2345 "$setup" "$grid"
{ setfacl -m g::r--,u:1234:rw-,m::rw- "$setup" && setfacl -m u:1234:--- "$grid"; } 2>/dev/null ||
  echo "not checked: the ACLs of the replaced files (setfacl missing or refused here)"
before=$(access)
calibrate "$work/again.txt" || fail "the calibration over an earlier one failed: $(tail -5 "$work/again.txt")"
[ "$(access)" = "$before" ] || fail "the replaced files changed hands: $(diff <(echo "$before") <(access))"
[ "$(head -c 3 "$grid")" = "LSH" ] || fail "$grid was not replaced"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; cat "$work/tool.txt"; exit 1; }
cat "$work/tool.txt"
echo "PASS"
