# shellcheck shell=bash
# Sourced by scripts/main_job.sh: its account of the rate the frames came at, from the frames' own figures in
# frames.csv (tools/norva_frames: each frame's timestamp, duration and the exposure it was taken with).

# norva_frames_account FRAMES_CSV PACED_FPS: prints, each on a line of its own and only when it holds,
# - the rate the frames came at, as the typical (median) interval between two frames, in every run with two frames:
#   "Frames came every T ms (R frames per second), the paced rate (NORVA_SIM_PACED_FPS=F)", or "..., not every P ms
#   (NORVA_SIM_PACED_FPS=F)" with what parted them; when the sensor mode's frames last longer than the paced period,
#   "...: the sensor mode's frame length holds them ...";
# - that the light is too dim: exposures longer than the frames of the mode or the paced rate stretch them;
# - that frames were missed at the cold start, before the third frame (frame 2), where the first frames are made and
#   encoded cold: how many, without advice, as no busy machine is needed for them;
# - that frames were missed after the cold start: how many, in how many of the intervals (and the most in one, before
#   which frame), and over what time against the frames' own lengths, with what helps: a paced rate no higher than
#   the rate the machine kept, the frames that came over the time they took (README.md, "Missed frames").
# A frame lasts at least its exposure; its duration (as the device reports it) is its length, and its time is when it
# began, so that the interval from one row to the next holds the earlier frame and the frames missed after it. The
# frames missed between two rows are the gap in their offsets (the device counts every frame it makes, missed ones
# too), whatever the frames' lengths. A table without offsets counts them from the time: the interval less the
# earlier frame's length is what the missed frames lasted, each as long as the earlier frame or as the later one (a
# length changes at the frame that carries the change, which may come before the missed ones), whichever makes that
# time a whole number of frames (the nearer, the earlier on a tie); without durations a frame's length is the shortest interval: a missed frame makes
# an interval of two frames or more, never a shorter one. The frames' own lengths over a stretch of rows are those of
# the frames that began in it: each row's but the last's.
norva_frames_account() { # frames-csv paced-fps
  awk -F, -v fps="$2" '
    function median(values, n,    i, j, v, sorted) {
      for (i = 1; i <= n; i++) {
        v = values[i]
        for (j = i - 1; j >= 1 && sorted[j] > v; j--) sorted[j + 1] = sorted[j]
        sorted[j + 1] = v
      }
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    # How many frames of length len the time x holds, to the nearest whole one, and how far x lies from that.
    function whole(x, len) { return int(x / len + 0.5) }
    function offWhole(x, len,    a) { a = x / len - whole(x, len); return a < 0 ? -a : a }
    NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
    {
      rows++
      f[rows] = $column["frame"]; t[rows] = $column["time_us"] + 0; d[rows] = $column["duration_us"] + 0; e[rows] = $column["exposure_us"] + 0
      o[rows] = ("offset" in column) ? $column["offset"] + 0 : -1
      if (e[rows] > longest) longest = e[rows]
      if (d[rows] > lasted) lasted = d[rows]
      if (d[rows] > 0) durations[++nd] = d[rows]
      # Frames whose exposure fits in them: their length is the mode'\''s or the paced period, not the light'\''s.
      if (d[rows] > 0 && e[rows] * 1.01 < d[rows]) fitting[++nf] = d[rows]
      if (rows > 1 && t[rows - 1] >= 0 && t[rows] > t[rows - 1]) {
        gap[++ni] = t[rows] - t[rows - 1]; after[ni] = rows
        if (shortest == "" || gap[ni] < shortest) shortest = gap[ni]
      }
    }
    END {
      if (ni == 0) exit
      period = 1e6 / fps
      typical = median(gap, ni)
      # The length of the frames without the light: the paced period, or the mode'\''s frame when that is longer
      # (within 1 %: the device clock and the pipeline clock tick a little apart).
      own = nf > 0 ? median(fitting, nf) : nd > 0 ? period : shortest
      held = own > period * 1.01
      base = held ? own : period
      stretched = longest > base * 1.01
      # The intervals before the third frame (rows 2 and 3) are those of the cold start.
      cold = 3
      # The frames'\'' own length: what the frames last when none is missed (their median duration).
      ownLength = nd > 0 ? median(durations, nd) : shortest
      for (i = 1; i <= ni; i++) {
        r = after[i]
        # The interval from a frame'\''s beginning to the next row'\''s holds the earlier frame and the missed ones.
        unit = d[r - 1] > 0 ? d[r - 1] : shortest
        if (o[r - 1] >= 0 && o[r] > o[r - 1])
          n = o[r] - o[r - 1] - 1
        else if (d[r - 1] > 0) {
          # The missed frames lasted the earlier frame'\''s length, or the later one'\''s where a change came before
          # them: the length that makes them a whole number of frames.
          rest = gap[i] - d[r - 1]
          n = whole(rest, d[r - 1])
          if (d[r] > 0 && offWhole(rest, d[r]) < offWhole(rest, d[r - 1])) n = whole(rest, d[r])
        } else
          n = int(gap[i] / unit + 0.5) - 1
        if (n < 0) n = 0
        if (after[i] <= cold) {
          if (n > 0) { coldMissed += n; coldBefore = f[after[i]] }
          coldLengths += unit
          continue
        }
        if (n > 0) { missed += n; spans++ }
        if (n > most) { most = n; mostBefore = f[after[i]] }
        runIntervals++
        lengths += unit
      }
      if (held) {
        printf "Frames came every %.1f ms (%.1f frames per second), not every %.1f ms (NORVA_SIM_PACED_FPS=%s): the", typical / 1000, 1e6 / typical, period / 1000, fps
        printf " sensor mode'\''s frame length holds them"
        # Missed frames that part most intervals further make the typical interval longer than the frames.
        apart = typical > own * 1.01 || typical < own * 0.99
        if (apart) printf " to one every %.1f ms", own / 1000
        if (!stretched) printf ", not the light (exposures of up to %.1f ms fit in it)", longest / 1000
        if (apart && missed > 0) printf "; missed frames (below) part them further"
        printf "\n"
      } else if (typical <= period * 1.01 && typical >= period * 0.99) {
        printf "Frames came every %.1f ms (%.1f frames per second), the paced rate (NORVA_SIM_PACED_FPS=%s)\n", typical / 1000, 1e6 / typical, fps
      } else {
        printf "Frames came every %.1f ms (%.1f frames per second), not every %.1f ms (NORVA_SIM_PACED_FPS=%s)", typical / 1000, 1e6 / typical, period / 1000, fps
        if (stretched) printf ": exposures (below) stretch them"
        # Missed frames part them only where they make the typical interval longer than the frames'\'' own length.
        if (missed > 0 && typical > ownLength * 1.01) printf "%s missed frames (below) part them", (stretched ? ";" : ":")
        printf "\n"
      }
      if (stretched)
        printf "The light is too dim for %.1f frames per second: exposures of up to %.1f ms stretch the frames to one every %.1f ms (NORVA_SIM_LIGHT raises the light)\n", 1e6 / base, longest / 1000, (lasted > longest ? lasted : longest) / 1000
      # Frames missed at the cold start need no busy machine: said as that, with no advice.
      if (coldMissed > 0) {
        printf "Missed %d frame%s at the cold start, before frame %d%s: the first frames are made and encoded cold", coldMissed, coldMissed == 1 ? "" : "s", coldBefore, (missed > 0 ? "" : ", and none after it")
        printf " (README.md, \"Missed frames\")\n"
      }
      if (missed > 0) {
        printf "Missed %d frame%s in %d of the %d intervals", missed, missed == 1 ? "" : "s", spans, (coldMissed > 0 ? runIntervals : ni)
        if (coldMissed > 0) printf " after the cold start"
        if (spans > 1) printf " (at most %d in one, before frame %d)", most, mostBefore
        if (coldMissed > 0)
          printf ": from frame %d to the last of the %d frames took %.2f s, where their own lengths add up to %.2f s", f[cold], rows, (t[rows] - t[cold]) / 1e6, lengths / 1e6
        else
          printf ": from the first of the %d frames to the last took %.2f s, where their own lengths add up to %.2f s", rows, (t[rows] - t[1]) / 1e6, (lengths + coldLengths) / 1e6
        # The rate the machine kept: the frames that came over the time they took (from the first frame counted to
        # the beginning of the last), cut to a tenth and never above the rate of the frames'\'' own length; a paced
        # rate above what it keeps gives it more slots than it fills, and a paced rate changes the frames'\'' rate
        # only below the rate their own lengths give.
        span = coldMissed > 0 ? t[rows] - t[cold] : t[rows] - t[1]
        kept = 1e6 / ownLength
        if (span > 0 && (coldMissed > 0 ? runIntervals : ni) * 1e6 / span < kept) kept = (coldMissed > 0 ? runIntervals : ni) * 1e6 / span
        kept = int(kept * 10) / 10
        printf " (the pipeline or the device did not keep up, as on a busy machine: a NORVA_SIM_PACED_FPS of %.1f or below, the rate the machine kept, or a less busy machine gives every frame; README.md, \"Missed frames\")\n", kept
      }
    }' "$1"
}
