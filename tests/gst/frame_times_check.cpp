// A frame's times from what the device says of it, on a clock driven by hand: the sensor's clock and the running time
// are numbers the test moves, so that every case is exact on any machine.

// The standard headers first: the check library defines a macro named fail.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame_times.h"

#include <gst/check/gstcheck.h>

using norvasrc::ClockReading;
using norvasrc::DeviceFrame;
using norvasrc::FrameStamp;
using norvasrc::FrameTimes;

namespace {

constexpr uint64_t kMs = 1000000;

/** The sensor's clock and the pipeline's running time, moved together by the test; `lag` is when the running time
    started, on the sensor's clock. */
struct HandClock {
    uint64_t device = 5000 * kMs;
    uint64_t lag = 4000 * kMs;
    uint64_t run() const { return device - lag; }
    /** A reading of the clocks by a thread that lost its core for `stall` between its first read and the running
        time's. */
    ClockReading read(uint64_t stall = 0) {
        ClockReading r;
        r.deviceBefore = device;
        device += stall;
        r.run = run();
        device += 2000; // the second read of the device's clock, 2 us later
        r.deviceAfter = device;
        return r;
    }
    void measure(FrameTimes &times) {
        while (!times.offer(read())) {
        }
    }
};

/** A sensor's frames one after the other, each of the length given, with `idle` ns of missed slots before it. */
struct Shot {
    uint64_t length;
    uint64_t idle;
};

/** Stamps the frames as the device makes them (each delivered `late` after its end) and checks every rule of a
    frame's time: at its capture, its own length, no overlap with the next, never ahead of the running time. */
void runFrames(const char *name, const std::vector<Shot> &shots, uint64_t late) {
    HandClock clock;
    FrameTimes times;
    times.restart();
    clock.measure(times);
    uint64_t begin = clock.device + 1 * kMs;
    FrameStamp previous{FrameTimes::kNoTime, 0};
    for (size_t i = 0; i < shots.size(); ++i) {
        begin += shots[i].idle;
        const DeviceFrame frame{begin, begin + shots[i].length};
        clock.device = frame.endNs + late;
        const FrameStamp s = times.stamp(frame, 33 * kMs, clock.run());
        // The measure takes the middle of its device reads, 1 us after the running time's read.
        fail_unless_equals_uint64(s.pts, frame.beginNs - clock.lag - 1000);
        fail_unless_equals_uint64(s.duration, shots[i].length);
        fail_unless(s.pts <= clock.run(), "%s: frame %zu stamped ahead of the running time", name, i);
        if (previous.pts != FrameTimes::kNoTime)
            fail_unless(previous.pts + previous.duration <= s.pts, "%s: frame %zu overlaps the one before it", name, i);
        fail_unless_equals_uint64(times.lastEndNs(), frame.endNs);
        previous = s;
        begin = frame.endNs;
    }
}

} // namespace

// Every frame is stamped at its capture, whatever the frames before it lasted: a long frame followed by shorter ones
// (a shorter exposure), shorter ones followed by a long one, missed slots between them, a device that delivers late.
GST_START_TEST(test_stamped_at_capture) {
    const struct {
        const char *name;
        std::vector<Shot> shots;
        uint64_t late;
    } rows[] = {
        {"steady", {{33 * kMs, 0}, {33 * kMs, 0}, {33 * kMs, 0}}, 5 * kMs},
        {"long then short", {{120 * kMs, 0}, {33 * kMs, 0}, {33 * kMs, 0}, {33 * kMs, 0}}, 5 * kMs},
        {"short then long", {{33 * kMs, 0}, {120 * kMs, 0}, {33 * kMs, 0}}, 5 * kMs},
        {"missed slots", {{33 * kMs, 0}, {33 * kMs, 66 * kMs}, {8 * kMs, 33 * kMs}, {33 * kMs, 0}}, 1 * kMs},
        {"busy machine", {{120 * kMs, 0}, {33 * kMs, 0}, {33 * kMs, 0}}, 400 * kMs},
    };
    for (const auto &row : rows)
        runFrames(row.name, row.shots, row.late);
}
GST_END_TEST;

// The offset is measured once: a reading whose thread lost its core between its reads is passed over for a closer
// one, the closest of four is taken when none is close, and once measured no later reading moves it.
GST_START_TEST(test_offset_measured_once) {
    HandClock clock;
    FrameTimes times;
    times.restart();
    fail_unless(times.wantsMeasure());
    fail_if(times.offer(clock.read(40 * kMs)));
    fail_unless(times.offer(clock.read()));
    fail_unless_equals_int64(times.offset(), -static_cast<int64_t>(clock.lag) - 1000);
    fail_if(times.wantsMeasure());
    // A frame stamped long after, by a thread kept from its core: the same offset.
    const DeviceFrame frame{clock.device + 10 * kMs, clock.device + 43 * kMs};
    clock.device += 900 * kMs;
    fail_unless(times.offer(clock.read(300 * kMs)));
    const FrameStamp s = times.stamp(frame, 33 * kMs, clock.run());
    fail_unless_equals_uint64(s.pts, frame.beginNs - clock.lag - 1000);

    // None close: the closest of four.
    times.restart();
    const uint64_t stalls[] = {40 * kMs, 3 * kMs, 20 * kMs, 9 * kMs};
    int64_t expected = 0;
    for (size_t i = 0; i < 4; ++i) {
        const ClockReading r = clock.read(stalls[i]);
        if (stalls[i] == 3 * kMs)
            expected = static_cast<int64_t>(r.run) -
                       static_cast<int64_t>(r.deviceBefore + (r.deviceAfter - r.deviceBefore) / 2);
        fail_unless_equals_int(times.offer(r), i == 3);
    }
    fail_unless_equals_int64(times.offset(), expected);
}
GST_END_TEST;

// A flush starts the running time again at 0: the next frame is stamped at its capture in the new running time,
// not after the stamps of the frames before; so does a resume, whose running time went on less than the device's
// clock.
GST_START_TEST(test_restart_stamps_anew) {
    HandClock clock;
    FrameTimes times;
    times.restart();
    clock.measure(times);
    uint64_t begin = clock.device;
    for (int i = 0; i < 150; ++i, begin += 33 * kMs) {
        clock.device = begin + 40 * kMs;
        times.stamp({begin, begin + 33 * kMs}, 33 * kMs, clock.run());
    }
    const uint64_t before = times.stamp({begin, begin + 33 * kMs}, 33 * kMs, clock.run()).pts;
    fail_unless(before > 4900 * kMs);
    const struct {
        const char *name;
        uint64_t runAfter; /**< the running time at the restart */
    } rows[] = {{"flush", 0}, {"resume", 200 * kMs}};
    for (const auto &row : rows) {
        clock.lag = clock.device - row.runAfter;
        times.restart();
        fail_unless_equals_uint64(times.lastEndNs(), 0);
        fail_unless(times.wantsMeasure());
        fail_unless_equals_uint64(times.stamp({clock.device, clock.device + 33 * kMs}, 33 * kMs, clock.run()).pts,
                                  FrameTimes::kNoTime);
        clock.measure(times);
        const DeviceFrame next{clock.device + 10 * kMs, clock.device + 43 * kMs};
        clock.device = next.endNs + 2 * kMs;
        const FrameStamp s = times.stamp(next, 33 * kMs, clock.run());
        fail_unless_equals_uint64(s.pts, next.beginNs - clock.lag - 1000);
        fail_unless(s.pts < row.runAfter + 20 * kMs, "%s: stamped at %" G_GUINT64_FORMAT, row.name, s.pts);
    }
}
GST_END_TEST;

// A frame the device made at once says no length (a data generator on demand): it lasts the nominal length from
// when it was made, and the next may begin only after that; never is it stamped ahead of the running time, even by an
// offset that a reading's spread put ahead.
GST_START_TEST(test_frame_without_length) {
    HandClock clock;
    FrameTimes times;
    times.restart();
    // A reading whose running time was read late in its spread: the offset lies 100 us ahead.
    ClockReading r;
    r.deviceBefore = clock.device;
    r.deviceAfter = clock.device + 200 * 1000;
    r.run = clock.device + 200 * 1000 - clock.lag;
    fail_unless(times.offer(r));
    clock.device += 300 * 1000;
    const DeviceFrame made{clock.device, clock.device};
    const FrameStamp s = times.stamp(made, 33 * kMs, clock.run());
    fail_unless_equals_uint64(s.duration, 33 * kMs);
    fail_unless_equals_uint64(s.pts, clock.run());
    fail_unless_equals_uint64(times.lastEndNs(), made.endNs + 33 * kMs);
    fail_if(times.wantsMeasure());
    // The running time went back a second against the device's clock (a new base time): clamped, then measured anew.
    clock.lag += 1000 * kMs;
    const DeviceFrame later{clock.device + 33 * kMs, clock.device + 66 * kMs};
    clock.device = later.endNs;
    fail_unless_equals_uint64(times.stamp(later, 33 * kMs, clock.run()).pts, clock.run());
    fail_unless(times.wantsMeasure());
    clock.measure(times);
    const DeviceFrame next{clock.device, clock.device + 33 * kMs};
    clock.device = next.endNs;
    fail_unless_equals_uint64(times.stamp(next, 33 * kMs, clock.run()).pts, next.beginNs - clock.lag - 1000);
    // No clock: no pts, the length still.
    FrameTimes unclocked;
    const FrameStamp none = unclocked.stamp({clock.device, clock.device + 20 * kMs}, 33 * kMs, FrameTimes::kNoTime);
    fail_unless_equals_uint64(none.pts, FrameTimes::kNoTime);
    fail_unless_equals_uint64(none.duration, 20 * kMs);
}
GST_END_TEST;

// Two contexts on a device that makes frames at once (a data generator on demand, each context's frame a little after
// the main one's, by what its picture took): the next frame is asked for once the last frame made has ended, the
// element telling of each frame as it is made while each pad stamps its own later, the second context's pad perhaps
// only after the next request. On neither pad does a frame overlap the next.
GST_START_TEST(test_two_contexts_never_overlap) {
    constexpr uint64_t kLength = 33 * kMs;
    const struct {
        const char *name;
        std::vector<uint64_t> after; // how long after the main context's frame the second context's is made
        bool secondStampedLate;      // the second context's pad stamps its frame only after the next request
    } rows[] = {
        {"same moment", {0, 0, 0, 0}, true},
        {"second later, then sooner", {3300 * 1000, 300 * 1000, 2 * kMs, 0}, true},
        {"second sooner, then later", {0, 3300 * 1000, 100 * 1000, 1 * kMs}, true},
        {"stamped at once", {3300 * 1000, 300 * 1000, 2 * kMs, 0}, false},
    };
    for (const auto &row : rows) {
        HandClock clock;
        FrameTimes times;
        times.restart();
        clock.measure(times);
        std::vector<FrameStamp> pads[2];
        DeviceFrame unstamped{};
        bool pending = false;
        for (const uint64_t after : row.after) {
            // The request waits until the last frame made ended.
            clock.device = std::max(clock.device, times.lastEndNs());
            const DeviceFrame main{clock.device, clock.device};
            const DeviceFrame second{clock.device + after, clock.device + after};
            clock.device = second.endNs;
            times.made(main, kLength);
            times.made(second, kLength);
            if (pending)
                pads[1].push_back(times.stamp(unstamped, kLength, clock.run()));
            pads[0].push_back(times.stamp(main, kLength, clock.run()));
            if (row.secondStampedLate) {
                unstamped = second;
                pending = true;
            } else {
                pads[1].push_back(times.stamp(second, kLength, clock.run()));
            }
        }
        if (pending)
            pads[1].push_back(times.stamp(unstamped, kLength, clock.run()));
        for (int pad = 0; pad < 2; ++pad) {
            fail_unless_equals_int(pads[pad].size(), row.after.size());
            for (size_t i = 1; i < pads[pad].size(); ++i) {
                const FrameStamp &a = pads[pad][i - 1], &b = pads[pad][i];
                fail_unless(a.pts + a.duration <= b.pts,
                            "%s: frame %zu of context %d overlaps the next by %" G_GUINT64_FORMAT " ns", row.name,
                            i - 1, pad, a.pts + a.duration - b.pts);
            }
        }
    }
}
GST_END_TEST;

// A start, from PAUSED after any dwell or straight from READY: the pipeline plays at base time `base` (on its clock),
// and the element marks the play on the device's clock a little later (`markLate`), its offset measured off by as
// much as a reading's spread allows (`offsetOff`). No frame begun before the play is pushed: not one made during the
// dwell, not one in progress at the play, whatever its length, not one a late mark or an offset off would stamp before
// the running time's 0; none is stamped 0 to fit, and the first frame pushed ends no later than the next begins.
GST_START_TEST(test_no_frame_of_before_the_play) {
    constexpr int64_t kUs = 1000, kMsSigned = 1000 * kUs;
    struct Frame {
        int64_t begin;   /**< against the play, on the device's clock */
        uint64_t length; /**< 0: says no length (made at once, at `begin`) */
        bool pushed;
    };
    const struct {
        const char *name;
        uint64_t markLate;
        int64_t offsetOff;
        std::vector<Frame> frames;
    } rows[] = {
        {"on demand after a dwell",
         0,
         0,
         {{-500 * kMsSigned, 33 * kMs, false}, {400 * kUs, 33 * kMs, true}, {33400 * kUs, 33 * kMs, true}}},
        {"on demand, a long exposure in progress at the play",
         0,
         0,
         {{-200 * kMsSigned, 300 * kMs, false}, {100 * kMsSigned + 400 * kUs, 300 * kMs, true}}},
        {"paced after a dwell",
         0,
         0,
         {{-600 * kMsSigned, 33 * kMs, false},
          {-4 * kMsSigned, 33 * kMs, false},
          {29 * kMsSigned, 33 * kMs, true},
          {62 * kMsSigned, 33 * kMs, true}}},
        {"straight from READY",
         0,
         0,
         {{-6300 * kUs, 33 * kMs, false}, {26700 * kUs, 33 * kMs, true}, {59700 * kUs, 33 * kMs, true}}},
        {"marked late", 2 * kMs, 0, {{1 * kMsSigned, 33 * kMs, false}, {34 * kMsSigned, 33 * kMs, true}}},
        {"offset off by part of a spread",
         0,
         -100 * kUs,
         {{-1 * kMsSigned, 33 * kMs, false}, {50 * kUs, 33 * kMs, false}, {33050 * kUs, 33 * kMs, true}}},
        {"made at once", 0, 0, {{-1 * kMsSigned, 0, false}, {1 * kMsSigned, 0, true}, {34 * kMsSigned, 0, true}}},
    };
    for (const auto &row : rows) {
        HandClock clock;
        const uint64_t base = clock.run();
        const uint64_t play = clock.device;
        FrameTimes times;
        times.restart();
        ClockReading r = clock.read();
        r.run = static_cast<uint64_t>(static_cast<int64_t>(r.run) + row.offsetOff);
        fail_unless(times.offer(r));
        FrameStamp previous{FrameTimes::kNoTime, 0};
        for (size_t i = 0; i < row.frames.size(); ++i) {
            const Frame &f = row.frames[i];
            const uint64_t begin = static_cast<uint64_t>(static_cast<int64_t>(play) + f.begin);
            const DeviceFrame frame{begin, begin + f.length};
            clock.device = std::max(clock.device, frame.endNs + 1 * kMs);
            const FrameStamp s = times.stamp(frame, 33 * kMs, clock.run());
            uint64_t pts = 0;
            const bool pushed = !FrameTimes::capturedBefore(frame, play + row.markLate) &&
                                FrameTimes::intoRunningTime(s.pts, base, &pts);
            fail_unless(pushed == f.pushed, "%s: frame %zu %s", row.name, i, pushed ? "pushed" : "not pushed");
            if (!pushed)
                continue;
            fail_unless(previous.pts == FrameTimes::kNoTime || previous.pts + previous.duration <= pts,
                        "%s: frame %zu begins at %" G_GUINT64_FORMAT " before the one before it ends", row.name, i,
                        pts);
            // At its capture: the measure takes the middle of its device reads, 1 us after the running time's read.
            fail_unless_equals_int64(static_cast<int64_t>(pts), f.begin + row.offsetOff - 1 * kUs);
            previous = {pts, s.duration};
        }
    }
}
GST_END_TEST;

// The slots a restart of the capture lost: the idle time before the next frame in its lengths, past an eighth.
GST_START_TEST(test_slots_lost) {
    const uint64_t end = 1000 * kMs, length = 40 * kMs;
    const struct {
        uint64_t previousEnd;
        DeviceFrame frame;
        uint64_t lost;
    } rows[] = {
        {end, {end, end + length}, 0},
        {end, {end + length / 8, end + length / 8 + length}, 0},
        {end, {end + length / 4, end + length / 4 + length}, 1},
        {end, {end + length, end + 2 * length}, 1},
        {end, {end + 3 * length, end + 4 * length}, 3},
        {end, {end + 3 * length + length / 2, end + 4 * length + length / 2}, 4},
        {0, {end, end + length}, 0},
        {end, {end + 5 * length, end + 5 * length}, 0}, // no length said
    };
    for (const auto &row : rows)
        fail_unless_equals_uint64(FrameTimes::slotsLost(row.previousEnd, row.frame), row.lost);
}
GST_END_TEST;

namespace {

/** A stretch of frames that take the same way to their push. */
struct Ways {
    unsigned frames;
    uint64_t way;
};

/** The way the latency covers, after each frame, and the frames at which it moved (a LATENCY message). */
struct Followed {
    std::vector<uint64_t> answered;
    std::vector<size_t> moves;
};

Followed follow(const std::vector<Ways> &stretches, uint64_t room) {
    norvasrc::WayToPush way;
    way.restart();
    Followed f;
    for (const Ways &stretch : stretches) {
        for (unsigned i = 0; i < stretch.frames; ++i) {
            if (way.note(stretch.way, room))
                f.moves.push_back(f.answered.size());
            f.answered.push_back(way.answered(room));
        }
    }
    return f;
}

} // namespace

// The way past a frame's end to its push that the latency covers, frame by frame at 30 frames a second with one
// capture buffer enqueued ahead (a capacity of two frames, so a room of one frame past a frame's own length): before
// any frame all the room; then the frames' usual way with its margin, down as well as up; one slow frame raises it
// for no frame, a slow stretch only while it lasts; never past the room; a message only when it moved materially.
GST_START_TEST(test_way_follows_the_frames) {
    const uint64_t period = 33333333;
    const uint64_t room = norvasrc::WayToPush::capacity(period, 1) - period;
    const uint64_t usual = 4 * kMs, usualAnswered = usual + usual / 2;
    const unsigned window = norvasrc::WayToPush::kWindow;
    const struct {
        const char *what;
        std::vector<Ways> ways;
        uint64_t last;         // the way answered after the last frame
        uint64_t highestAfter; // the highest way answered after the first window
        size_t mostMoves;
    } rows[] = {
        {"steady", {{3 * window, usual}}, usualAnswered, usualAnswered, 1},
        {"one slow frame",
         {{2 * window, usual}, {1, 1270 * kMs}, {2 * window, usual}},
         usualAnswered,
         usualAnswered,
         1},
        {"a slow stretch, then the usual way again",
         {{2 * window, usual}, {window, 20 * kMs}, {3 * window, usual}},
         usualAnswered,
         room,
         3},
        {"every way past the room", {{3 * window, 500 * kMs}}, room, room, 0},
        {"a way wandering about the usual one",
         {{window, usual}, {window, usual + kMs}, {window, usual}, {window, usual + kMs}},
         usualAnswered,
         usualAnswered + 2 * kMs,
         2},
    };
    for (const auto &row : rows) {
        const Followed f = follow(row.ways, room);
        uint64_t highest = 0;
        for (size_t i = 0; i < f.answered.size(); ++i) {
            fail_unless(f.answered[i] <= room,
                        "%s: frame %zu answered %" G_GUINT64_FORMAT " ns past the room %" G_GUINT64_FORMAT, row.what, i,
                        f.answered[i], room);
            if (i >= window)
                highest = std::max(highest, f.answered[i]);
        }
        fail_unless(f.answered.front() == room,
                    "%s: before a window of frames the way answered is %" G_GUINT64_FORMAT " ns, not all the room",
                    row.what, f.answered.front());
        fail_unless(f.answered.back() == row.last,
                    "%s: the way answered ends at %" G_GUINT64_FORMAT " ns, not %" G_GUINT64_FORMAT, row.what,
                    f.answered.back(), row.last);
        fail_unless(highest <= row.highestAfter,
                    "%s: the way answered reached %" G_GUINT64_FORMAT " ns, above %" G_GUINT64_FORMAT, row.what,
                    highest, row.highestAfter);
        fail_unless(f.moves.size() <= row.mostMoves, "%s: %zu messages, at most %zu wanted", row.what, f.moves.size(),
                    row.mostMoves);
    }
}
GST_END_TEST;

// What the element can let a sink wait for a frame from its beginning: its own slot and one per buffer ahead.
GST_START_TEST(test_capacity) {
    fail_unless_equals_uint64(norvasrc::WayToPush::capacity(33 * kMs, 0), 33 * kMs);
    fail_unless_equals_uint64(norvasrc::WayToPush::capacity(33 * kMs, 1), 66 * kMs);
    fail_unless_equals_uint64(norvasrc::WayToPush::capacity(16 * kMs, 3), 64 * kMs);
}
GST_END_TEST;

static Suite *frame_times_suite() {
    Suite *s = suite_create("frame_times");
    TCase *tc = tcase_create("times");
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_stamped_at_capture);
    tcase_add_test(tc, test_offset_measured_once);
    tcase_add_test(tc, test_restart_stamps_anew);
    tcase_add_test(tc, test_frame_without_length);
    tcase_add_test(tc, test_two_contexts_never_overlap);
    tcase_add_test(tc, test_no_frame_of_before_the_play);
    tcase_add_test(tc, test_slots_lost);
    tcase_add_test(tc, test_way_follows_the_frames);
    tcase_add_test(tc, test_capacity);
    return s;
}

GST_CHECK_MAIN(frame_times)
