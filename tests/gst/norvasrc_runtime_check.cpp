// norvasrc's runtime settings: the shared exposure record "norvasrc_sensor_params" when what is found at its name
// cannot hold the record or is another user's (the element goes on without sharing exposure, after one warning),
// the record cut, grown or holding what the sensor does not take under a running reader or writer, the record
// ending with its writer's capture and taken by a reader only while its writer lives, the image settings as
// the capture context holds them (their defaults from the start, a change from the next frames), and a new
// exposure step taken up by the exposure loop while it rests.
// The standard headers first: the check library defines a macro named fail.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "testcontext.h"

#include "support/hang_watchdog.h"
#include "support/other_user.h"
#include "sensor_record.h"
#include "norvasrc_loops.h"

#include "gstnorvasrc.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

constexpr const char *kShmName = kSensorRecordName;
constexpr const char *kShmPath = "/dev/shm/norvasrc_sensor_params";
constexpr const char *kNv12 = "video/x-raw, format=NV12, width=320, height=240";
/** A user and group of no account on the machine: another user's objects are theirs. */
constexpr uid_t kOtherUser = 1236;
constexpr gid_t kOtherGroup = 1236;

/** Removes whatever is at the record's name: an object, or the directory of a case. */
void clearRecordName() {
    shm_unlink(kShmName);
    rmdir(kShmPath);
}

/** A shared-memory object at the record's name holding `size` bytes, the first 16 of them `record` when it fits. */
void makeObject(off_t size, const SensorParams &record) {
    const int fd = shm_open(kShmName, O_RDWR | O_CREAT | O_EXCL, 0600);
    fail_unless(fd >= 0, "shm_open: %s", std::strerror(errno));
    fail_unless(ftruncate(fd, size) == 0);
    if (size >= static_cast<off_t>(sizeof record))
        fail_unless(pwrite(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record));
    close(fd);
}

/** The exit status of a child, 128 plus the signal that ended it, or -1 when it did not end within two minutes (it is
 * killed then). */
int childStatus(pid_t child) {
    for (int i = 0; i < 2400; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_usleep(50000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

/**
 * Runs `fn` in a child process, as the user `uid` of the only group `gid` unless that is root (0), and returns its
 * exit status, 128 plus the signal that ended it, or -1 when it did not end within two minutes (childStatus).
 */
int inChild(uid_t uid, gid_t gid, const std::function<int()> &fn) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    fail_unless(child >= 0);
    if (child == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(90);
        _exit(fn());
    }
    return childStatus(child);
}

/** Lets another user read the workspace's files (its scene, setup and parameters). */
void openToOthers(const Workspace &ws) {
    for (const std::string &f : {ws.scene, ws.setup, ws.params})
        fail_unless(chmod(f.c_str(), 0644) == 0);
    fail_unless(chmod(ws.dir.c_str(), 0755) == 0);
}

/** The warnings an element posts, counted as they are posted (reading the bus for errors drops them). */
struct Warnings {
    std::mutex mutex;
    guint count = 0;
    std::string texts;

    static GstBusSyncReply take(GstBus *, GstMessage *msg, gpointer data) {
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING)
            return GST_BUS_PASS;
        auto *self = static_cast<Warnings *>(data);
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_warning(msg, &error, &debug);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->count++;
        self->texts += std::string(error->message) + " (" + (debug != nullptr ? debug : "") + ")\n";
        g_error_free(error);
        g_free(debug);
        return GST_BUS_PASS;
    }
};

/** What is found at the record's name when an element with "-sensorExposureSync" starts. */
struct RecordCase {
    const char *what;
    std::function<void()> make;
    bool unprivileged; /**< the element runs as another user than the object's owner */
    bool usable;       /**< the element shares exposure through it */
    const char *says;  /**< what the warning of a record not used says (null: not looked at) */
};

/** A FIFO at the record's name, of mode 0666 and owned by `owner`. */
void makeFifo(uid_t owner) {
    fail_unless(mkfifo(kShmPath, 0666) == 0 && chmod(kShmPath, 0666) == 0, "%s", std::strerror(errno));
    fail_unless(chown(kShmPath, owner, owner) == 0, "%s", std::strerror(errno));
}

const SensorParams kStale{12345, 2.0};

const RecordCase kRecordCases[] = {
    // A creator killed between creating the object and sizing it.
    {"an empty object", [] { makeObject(0, kStale); }, false, false, nullptr},
    {"an object of 8 bytes", [] { makeObject(8, kStale); }, false, false, nullptr},
    {"a directory", [] { fail_unless(mkdir(kShmPath, 0700) == 0, "%s", std::strerror(errno)); }, false, false, nullptr},
    // Root's record, mode 0600: another user can neither open nor create one. The warning names its owner, as for
    // one the user may open (before, it said "Permission denied" alone).
    {"another user's record", [] { makeObject(sizeof(SensorParams), kStale); }, true, false, "(uid 0)"},
    // Anyone may put a FIFO at the name: it is never waited on, and its owner is named.
    {"another user's FIFO", [] { makeFifo(kOtherUser); }, true, false, "uid 1236"},
    {"the user's own FIFO", [] { makeFifo(0); }, false, false, "not a regular file"},
    // The record of a creator killed while it streamed: its name stays, and the values it wrote last, which no
    // writer holds any more.
    {"the record of a killed creator", [] { makeObject(sizeof(SensorParams), kStale); }, false, false, nullptr},
};

/**
 * An element with manual exposure and "-sensorExposureSync" (a reader of the record) streams four frames in a child
 * process: 0 when it delivered them with the exposure the case calls for and posted the warnings it should, else a
 * code naming the fault (its detail on standard error).
 */
int streamAsReader(const RecordCase &c) {
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    Warnings warnings;
    gst_bus_set_sync_handler(bus, &Warnings::take, &warnings, nullptr);
    g_object_set(src, "use-dmabuf", FALSE, "exposure-auto", FALSE, "exposure-time", 500u, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, kNv12);
    int result = 0;
    if (gst_element_set_state(h->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        result = 1;
    for (int i = 0; result == 0 && i < 4; ++i) {
        GstBuffer *buffer = pullOrError(h, bus);
        if (buffer == nullptr)
            result = 1;
        else
            gst_buffer_unref(buffer);
    }
    guint exposure = 0;
    g_object_get(src, "exposure-time", &exposure, nullptr);
    gst_element_set_state(h->element, GST_STATE_NULL);
    const std::string error = errorText(bus);
    if (result == 0 && !error.empty())
        result = 1;
    else if (result == 0 && warnings.count != (c.usable ? 0u : 1u))
        result = 2;
    else if (result == 0 && (exposure == kStale.exposure) != c.usable)
        result = 3;
    else if (result == 0 && c.says != nullptr && warnings.texts.find(c.says) == std::string::npos)
        result = 4;
    if (result != 0)
        std::fprintf(stderr, "%s: %d; exposure-time %u; error: %s; %u warnings:\n%s", c.what, result, exposure,
                     error.c_str(), warnings.count, warnings.texts.c_str());
    gst_harness_teardown(h);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    return result;
}

} // namespace

// What is found at the record's name when the element starts: an object too small for the record (empty, as a
// creator killed before sizing it leaves it, or 8 bytes), a directory, or a record the element's user may not open
// make it go on without sharing exposure after one warning on its bus, never a crash (a too small mapping ended the
// process with SIGBUS at its first frame). The record of a creator killed while it streamed is not taken either:
// no writer holds it. What was there is left as it was.
GST_START_TEST(test_what_is_found_at_the_record_name) {
    const RecordCase &c = kRecordCases[__i__];
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    if (c.unprivileged)
        openToOthers(ws);
    clearRecordName();
    c.make();
    struct stat before {};
    fail_unless(stat(kShmPath, &before) == 0);

    const int status = inChild(c.unprivileged ? 65534 : 0, 65534, [&] { return streamAsReader(c); });

    struct stat after {};
    const bool left = stat(kShmPath, &after) == 0;
    clearRecordName();
    fail_unless(status != 90, "%s: cannot become another user", c.what);
    fail_unless(status == 0,
                "%s: the element's process ended with %d (1: no frames, 2: warnings, 3: exposure, 4: the warning's "
                "words)",
                c.what, status);
    fail_unless(left && after.st_size == before.st_size && after.st_mode == before.st_mode, "%s was changed", c.what);
}
GST_END_TEST;

namespace {

/** A harness on a norvasrc of the workspace with "-sensorExposureSync", on its own bus, playing. */
struct SyncedSource {
    GstBus *bus = nullptr;
    GstElement *src = nullptr;
    GstHarness *h = nullptr;
    Warnings warnings;

    explicit SyncedSource(bool writer) {
        src = makeSource(&bus);
        gst_bus_set_sync_handler(bus, &Warnings::take, &warnings, nullptr);
        g_object_set(src, "use-dmabuf", FALSE, "exposure-auto", writer, nullptr);
        if (!writer)
            g_object_set(src, "exposure-time", 500u, nullptr);
        h = gst_harness_new_with_element(src, nullptr, "src");
        gst_harness_set_sink_caps_str(h, kNv12);
    }
    ~SyncedSource() {
        gst_element_set_state(h->element, GST_STATE_NULL);
        gst_harness_teardown(h);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);
    }
    bool play() { return gst_element_set_state(h->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }
    /** The exposure meta of the next frame, or ~0 without a frame (an error on the bus). */
    guint64 nextExposure() {
        GstBuffer *buffer = pullOrError(h, bus);
        if (buffer == nullptr)
            return ~guint64{0};
        const GstNorvaExposureMeta *meta = reinterpret_cast<const GstNorvaExposureMeta *>(
            gst_buffer_get_meta(buffer, gst_norva_exposure_meta_api_get_type()));
        const guint64 us = meta != nullptr ? meta->exposure : ~guint64{0};
        gst_buffer_unref(buffer);
        return us;
    }
};

/** Whether something is at the record's name. */
bool recordThere() {
    struct stat st {};
    return stat(kShmPath, &st) == 0;
}

/** Waits (two minutes at most) for one byte on `fd`; false on its end or the bound. */
bool byteWithin(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 120000) == 1 && read(fd, &c, 1) == 1;
}

/**
 * Forks a child that talks to the test through two pipes: it keeps the writing end of `ready` and the reading end of
 * `go`, the test the others. The child's pid in the test, 0 in the child.
 */
pid_t forkTalking(const int ready[2], const int go[2]) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    fail_unless(child >= 0);
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
    }
    return child;
}

/**
 * A writer (automatic exposure) in a child process: it streams until it has written its record, pauses (its record
 * held, no longer written), sends a byte on `ready`, and stops once `hold` ends. Exits 0 when all went so.
 */
pid_t startWriter(const int ready[2], const int hold[2]) {
    const pid_t child = forkTalking(ready, hold);
    if (child != 0)
        return child;
    int status = 1;
    {
        SyncedSource writer(true);
        if (writer.play() && writer.nextExposure() != ~guint64{0} && writer.nextExposure() != ~guint64{0} &&
            gst_element_set_state(writer.h->element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
            gst_element_get_state(writer.h->element, nullptr, nullptr, 60 * GST_SECOND) != GST_STATE_CHANGE_FAILURE &&
            write(ready[1], "r", 1) == 1) {
            char c = 0;
            status = read(hold[0], &c, 1) == 0 ? 0 : 2;
        }
    }
    _exit(status);
}

} // namespace

// The record ends with its writer's capture: a writer brought down to READY or NULL (an application that keeps its
// element) removes it, and no later reader finds it.
GST_START_TEST(test_record_ends_with_its_writer) {
    const GstState down = __i__ == 0 ? GST_STATE_READY : GST_STATE_NULL;
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    clearRecordName();
    HangWatchdog watchdog;
    bool written = false, left = true;
    {
        SyncedSource writer(true);
        watchdog.arm(60, "the writer's first frame");
        fail_unless(writer.play());
        written = writer.nextExposure() != ~guint64{0} && recordThere();
        watchdog.arm(60, "the writer's way down");
        fail_unless(gst_element_set_state(writer.h->element, down) == GST_STATE_CHANGE_SUCCESS);
        left = recordThere();
    }
    watchdog.disarm();
    clearRecordName();
    fail_unless(written, "the writer wrote no record");
    fail_unless(!left, "the record is still there with its writer at %s", gst_element_state_get_name(down));
}
GST_END_TEST;

// A reader that made the record (the first element to start) finds a FIFO at its name once a writer that joined it
// stopped and removed the name, as any local user may put there: its stop to NULL, and its becoming a writer
// ("exposure-auto" set to true) on the streaming thread, never wait for the FIFO's other end (before, both hung in the
// kernel's open of the FIFO until someone opened it to write). The FIFO is not the reader's record: it is neither
// taken nor removed.
GST_START_TEST(test_fifo_at_the_name_holds_nothing) {
    const bool becomesWriter = __i__ == 1;
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    clearRecordName();
    HangWatchdog watchdog;
    struct stat fifo {};
    {
        SyncedSource reader(false);
        watchdog.arm(60, "the reader's first frame");
        fail_unless(reader.play());
        fail_unless(reader.nextExposure() != ~guint64{0} && recordThere(), "the reader made no record");
        fail_unless(shm_unlink(kShmName) == 0);
        makeFifo(kOtherUser);
        if (becomesWriter) {
            g_object_set(reader.src, "exposure-auto", TRUE, nullptr);
            // The frames fetched before the change are dropped: every one after it was fetched by a writer, which
            // tried to take the writer's lock of a record at the name before it was pushed.
            while (GstBuffer *queued = gst_harness_try_pull(reader.h))
                gst_buffer_unref(queued);
            watchdog.arm(60, "the reader made a writer, with a FIFO at the record's name");
            for (int i = 0; i < 3; ++i)
                fail_unless(reader.nextExposure() != ~guint64{0}, "frame %d after the change: %s", i,
                            errorText(reader.bus).c_str());
        }
        watchdog.arm(60, "the stop to NULL with a FIFO at the record's name");
        fail_unless(gst_element_set_state(reader.h->element, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
        watchdog.disarm();
        NORVA_FAIL_IF_ERROR(reader.bus);
    }
    const bool left = lstat(kShmPath, &fifo) == 0 && S_ISFIFO(fifo.st_mode) && fifo.st_uid == kOtherUser;
    clearRecordName();
    fail_unless(left, "the FIFO at the record's name was removed or changed");
}
GST_END_TEST;

namespace {

/** A writer's record as a reader started after it finds it. */
struct WriterCase {
    const char *what;
    bool killed; /**< the writer was killed (SIGKILL), its record left at its name */
};

const WriterCase kWriterCases[] = {{"a live writer's record", false}, {"a killed writer's record", true}};

} // namespace

// A reader (manual exposure, 500 us) started after a writer: the record of a live writer is taken into its exposure,
// with no warning, and goes once that writer stops; the record a killed writer left is not: the reader's frames
// carry its own exposure, never the dead writer's, and one warning names the record.
GST_START_TEST(test_reader_takes_a_live_writers_record_only) {
    const WriterCase &c = kWriterCases[__i__];
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    clearRecordName();
    int ready[2], hold[2];
    fail_unless(pipe2(ready, O_CLOEXEC) == 0 && pipe2(hold, O_CLOEXEC) == 0);
    const pid_t writer = startWriter(ready, hold);
    HangWatchdog watchdog; // after the fork: the child has no thread of it
    close(ready[1]);
    close(hold[0]);
    const bool paused = byteWithin(ready[0]);
    close(ready[0]);
    SensorParams written{};
    const int fd = shm_open(kShmName, O_RDONLY, 0);
    const bool there = fd >= 0 && pread(fd, &written, sizeof written, 0) == static_cast<ssize_t>(sizeof written);
    if (fd >= 0)
        close(fd);
    if (c.killed || !paused || !there)
        kill(writer, SIGKILL);
    int writerStatus = c.killed || !paused || !there ? childStatus(writer) : 0;
    fail_unless(paused && there, "%s: the writer wrote no record (status %d)", c.what, writerStatus);
    fail_unless(written.exposure != 500, "%s: the writer's exposure is the reader's", c.what);

    guint exposure = 0;
    std::string frames, warnings;
    guint warned = 0;
    bool deadTaken = false;
    {
        SyncedSource reader(false);
        watchdog.arm(60, "the reader's frames");
        fail_unless(reader.play(), "%s: the reader does not start", c.what);
        for (int i = 0; i < 4; ++i) {
            const guint64 us = reader.nextExposure();
            fail_unless(us != ~guint64{0}, "%s: frame %d: %s", c.what, i, errorText(reader.bus).c_str());
            frames += " " + std::to_string(us);
            deadTaken = deadTaken || us == written.exposure;
        }
        g_object_get(reader.src, "exposure-time", &exposure, nullptr);
        std::lock_guard<std::mutex> lock(reader.warnings.mutex);
        warned = reader.warnings.count;
        warnings = reader.warnings.texts;
        watchdog.arm(60, "the reader's stop");
    }
    watchdog.disarm();
    if (!c.killed) {
        close(hold[1]);
        writerStatus = childStatus(writer);
    } else {
        close(hold[1]);
    }
    const bool left = recordThere();
    clearRecordName();
    fail_unless_equals_int(writerStatus, c.killed ? 128 + SIGKILL : 0);
    if (c.killed) {
        fail_unless(exposure == 500 && !deadTaken,
                    "%s: taken: exposure-time %u, the record %" G_GUINT64_FORMAT " us; frames' exposures%s", c.what,
                    exposure, written.exposure, frames.c_str());
        fail_unless(warned == 1 && warnings.find("norvasrc_sensor_params") != std::string::npos, "%s: %u warnings:\n%s",
                    c.what, warned, warnings.c_str());
    } else {
        fail_unless(exposure == written.exposure, "%s: exposure-time %u, the record %" G_GUINT64_FORMAT " us", c.what,
                    exposure, written.exposure);
        fail_unless(warned == 0, "%s: %u warnings:\n%s", c.what, warned, warnings.c_str());
        fail_unless(!left, "%s: the record is still there once its writer stopped", c.what);
    }
}
GST_END_TEST;

namespace {

/** The size of the object at the name, or -1 without one. */
off_t recordSize() {
    struct stat st {};
    return stat(kShmPath, &st) == 0 ? st.st_size : -1;
}

/** An exposure and gain the data generator takes (its only gain is 1), and another. */
const SensorParams kShared{1237, 1.0};
const SensorParams kSharedLater{2345, 1.0};

/** A record a live writer holds at the name when an element with "-sensorExposureSync" starts. */
struct OwnerCase {
    const char *what;
    uid_t owner; /**< the record's owner */
    mode_t mode;
    uid_t element; /**< the element's user (0: root) */
    bool writer;   /**< the element writes the record (automatic exposure), else reads it */
    bool shared;   /**< the element shares exposure through the record */
    mode_t after;  /**< the record's mode once the element ran */
};

const OwnerCase kOwnerCases[] = {
    // Another user's record that anyone may write: its owner would set this user's exposure, or cut the record
    // under it.
    {"another user's record of mode 0666, to a reader", kOtherUser, 0666, norva_test::kOrdinaryUser, false, false,
     0666},
    {"another user's record of mode 0666, to a writer", kOtherUser, 0666, norva_test::kOrdinaryUser, true, false, 0666},
    // Root uses any record; root's own record, which a user may write only as root made it so, is used by all.
    {"another user's record, to root", kOtherUser, 0666, 0, false, true, 0666},
    {"root's record of mode 0666, to a reader", 0, 0666, norva_test::kOrdinaryUser, false, true, 0666},
    // The user's own record that others may write is made the user's alone again.
    {"the user's own record of mode 0666", norva_test::kOrdinaryUser, 0666, norva_test::kOrdinaryUser, false, true,
     0600},
};

/**
 * The element of the case streams in this (child) process: 0 when it shared exposure through the record or not as
 * the case calls for, with the warnings it should post, else a code naming the fault (its detail on standard error).
 */
int streamOwnerCase(const OwnerCase &c) {
    int result = 0;
    guint exposure = 0;
    std::string frames, warnings;
    guint warned = 0;
    {
        SyncedSource element(c.writer);
        if (!element.play())
            return 1;
        // A reader that shares takes the record from its first frames; one that does not streams on, its own.
        bool carried = false;
        for (int i = 0; i < (c.shared && !c.writer ? 30 : 4) && !(carried && i >= 4); ++i) {
            const guint64 us = element.nextExposure();
            if (us == ~guint64{0}) {
                std::fprintf(stderr, "%s: frame %d: %s\n", c.what, i, errorText(element.bus).c_str());
                return 1;
            }
            frames += " " + std::to_string(us);
            carried = carried || us == kShared.exposure;
        }
        g_object_get(element.src, "exposure-time", &exposure, nullptr);
        std::lock_guard<std::mutex> lock(element.warnings.mutex);
        warned = element.warnings.count;
        warnings = element.warnings.texts;
        if (!c.writer && carried != c.shared)
            result = 3;
        else if (!c.writer && (exposure == kShared.exposure) != c.shared)
            result = 4;
        else if (warned != (c.shared ? 0u : 1u) ||
                 (!c.shared && warnings.find("uid " + std::to_string(c.owner)) == std::string::npos))
            result = 2;
    }
    if (result != 0)
        std::fprintf(stderr, "%s: %d; exposure-time %u; frames' exposures%s; %u warnings:\n%s", c.what, result,
                     exposure, frames.c_str(), warned, warnings.c_str());
    return result;
}

} // namespace

// The shared record is its user's own: another user's record at the name, even one anyone may write, is refused
// with one warning naming its owner, and the element streams on with its own exposure, never reading it, writing it
// or removing it. Root uses any record, and root's record is used by all; a user's own record that others may write
// is made the user's alone (0600) again.
GST_START_TEST(test_record_of_another_user) {
    const OwnerCase &c = kOwnerCases[__i__];
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    openToOthers(ws);
    clearRecordName();
    HeldRecord record(kShared, c.owner, c.owner == kOtherUser ? kOtherGroup : norva_test::kOrdinaryGroup, c.mode);

    const int status = inChild(c.element, norva_test::kOrdinaryGroup, [&] { return streamOwnerCase(c); });

    const struct stat after = record.status();
    const SensorParams left = recordAtName();
    const bool named = recordSize() >= 0;
    clearRecordName();
    fail_unless(status != 90, "%s: cannot become another user", c.what);
    fail_unless(status == 0,
                "%s: the element's process ended with %d (1: no frames, 2: warnings, 3: frames' exposure, "
                "4: exposure-time)",
                c.what, status);
    fail_unless(named && after.st_uid == c.owner, "%s: the record is gone or changed hands", c.what);
    fail_unless_equals_int(after.st_mode & 07777, c.after);
    if (c.writer && !c.shared)
        fail_unless(left.exposure == kShared.exposure && left.gain == kShared.gain,
                    "%s: written into: %" G_GUINT64_FORMAT " us at gain %g", c.what, left.exposure, left.gain);
}
GST_END_TEST;

namespace {

/** What another process does to the record while an element streams with it. */
struct RecordChange {
    const char *what;
    bool writer;         /**< the element writes the record (automatic exposure), else reads it */
    off_t size;          /**< the size the record is cut or grown to */
    SensorParams values; /**< written into its first bytes when they fit */
    bool taken;          /**< a reader takes them */
};

constexpr double kInf = std::numeric_limits<double>::infinity();

const RecordChange kRecordChanges[] = {
    // Cut: before, a reader or writer that touched its mapping beyond the object's end died of SIGBUS.
    {"a reader's record cut to 0 bytes", false, 0, {}, false},
    {"a reader's record cut to 8 bytes", false, 8, {}, false},
    {"a reader's record grown to 4096 bytes", false, 4096, kSharedLater, true},
    {"a writer's record cut to 0 bytes", true, 0, {}, false},
    {"a writer's record grown to 4096 bytes", true, 4096, {}, false},
    // Values no sensor of the reader's kind takes: before, they were programmed (the gain as inf in a float).
    {"an exposure of 2^32-1 us", false, 16, {G_MAXUINT32, 1.0}, false},
    {"an exposure of 2^40 us", false, 16, {guint64{1} << 40, 1.0}, false},
    {"an exposure of 1 s, above the sensor's longest", false, 16, {1000000, 1.0}, false},
    {"a gain of 1e300", false, 16, {kShared.exposure, 1e300}, false},
    {"an infinite gain", false, 16, {kShared.exposure, kInf}, false},
    {"a gain that is not a number", false, 16, {kShared.exposure, std::nan("")}, false},
    {"a gain of 0.5, below the sensor's least", false, 16, {kShared.exposure, 0.5}, false},
};

/** Pulls frames of `element` until `done` (at most `bound` frames); fails the test on a missing frame. */
template <class F> bool pullUntil(SyncedSource &element, const char *what, int bound, F done) {
    for (int i = 0; i < bound; ++i) {
        const guint64 us = element.nextExposure();
        fail_unless(us != ~guint64{0}, "%s: a frame is missing: %s", what, errorText(element.bus).c_str());
        if (done(us))
            return true;
    }
    return false;
}

guint warningsOf(SyncedSource &element) {
    std::lock_guard<std::mutex> lock(element.warnings.mutex);
    return element.warnings.count;
}

} // namespace

// Another process (its user's own) cuts, grows or fills the record while an element streams with it: neither a
// reader nor a writer dies. A reader takes a grown record's first bytes; a cut record, or one whose exposure or
// gain the reader's sensor does not take (beyond its range, not finite), is a read of nothing: the reader keeps its
// exposure and gain, says so once however many frames pass, and takes the record again once it is whole and within
// range. A writer writes nothing into a cut record and writes again once it is whole.
GST_START_TEST(test_record_changed_under_a_running_element) {
    const RecordChange &c = kRecordChanges[__i__];
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    clearRecordName();
    HangWatchdog watchdog;
    if (!c.writer) {
        HeldRecord record(kShared);
        SyncedSource reader(false);
        watchdog.arm(60, "the reader's first frames");
        fail_unless(reader.play(), "%s: the reader does not start", c.what);
        fail_unless(pullUntil(reader, c.what, 30, [](guint64 us) { return us == kShared.exposure; }),
                    "%s: the reader does not take the record", c.what);
        record.put(c.size, c.values);
        watchdog.arm(60, "the reader's frames after the change");
        if (c.taken) {
            fail_unless(pullUntil(reader, c.what, 30, [&](guint64 us) { return us == c.values.exposure; }),
                        "%s: the reader does not take the record", c.what);
        } else {
            // Until it says so, and after, the reader programs what it had.
            std::string seen;
            const auto keeps = [&](guint64 us) {
                guint exposure = 0;
                gfloat gain = 0;
                g_object_get(reader.src, "exposure-time", &exposure, "exposure-gain", &gain, nullptr);
                if (us != kShared.exposure || exposure != kShared.exposure || gain != 0.0f)
                    seen += " " + std::to_string(us) + " us (exposure-time " + std::to_string(exposure) +
                            ", exposure-gain " + std::to_string(gain) + " dB)";
                return warningsOf(reader) > 0;
            };
            const bool said = pullUntil(reader, c.what, 60, keeps);
            for (int i = 0; i < 4; ++i)
                keeps(reader.nextExposure());
            fail_unless(said, "%s: no warning", c.what);
            fail_unless(seen.empty(), "%s: programmed:%s", c.what, seen.c_str());
            record.put(sizeof kSharedLater, kSharedLater);
            fail_unless(pullUntil(reader, c.what, 30, [](guint64 us) { return us == kSharedLater.exposure; }),
                        "%s: the reader does not take the record once whole again", c.what);
        }
        std::lock_guard<std::mutex> lock(reader.warnings.mutex);
        fail_unless(reader.warnings.count == (c.taken ? 0u : 1u), "%s: %u warnings:\n%s", c.what, reader.warnings.count,
                    reader.warnings.texts.c_str());
        watchdog.arm(60, "the reader's stop");
    } else {
        SyncedSource writer(true);
        watchdog.arm(60, "the writer's first frames");
        fail_unless(writer.play(), "%s: the writer does not start", c.what);
        const auto written = [](guint64) { return recordAtName().reported(); };
        fail_unless(pullUntil(writer, c.what, 30, written), "%s: the writer writes no record", c.what);
        const int fd = shm_open(kShmName, O_RDWR, 0);
        fail_unless(fd >= 0 && ftruncate(fd, 0) == 0 && ftruncate(fd, c.size) == 0);
        watchdog.arm(60, "the writer's frames after the change");
        // A cut record is said to be cut, or grown back to a whole record by a write under way as it was cut.
        const auto seen = [&](guint64) {
            return c.size >= static_cast<off_t>(sizeof(SensorParams)) ? recordAtName().reported()
                                                                      : warningsOf(writer) > 0 || recordSize() >= 16;
        };
        fail_unless(pullUntil(writer, c.what, 60, seen), "%s: the writer went on without a word", c.what);
        fail_unless(ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(SensorParams)) == 0);
        close(fd);
        fail_unless(pullUntil(writer, c.what, 30, written), "%s: the writer does not write once whole again", c.what);
        fail_unless(warningsOf(writer) <= 1, "%s: %u warnings", c.what, warningsOf(writer));
        watchdog.arm(60, "the writer's stop");
    }
    watchdog.disarm();
    clearRecordName();
}
GST_END_TEST;

namespace {

/**
 * A reader as the user kOrdinaryUser in a child process: it streams with the record it created, which no writer
 * holds, sends a byte on `ready` and, once a byte comes on `go`, streams until it posts its next warning. Exits 0
 * when its frames never carried kShared's exposure and that warning names kOtherUser, else a code (detail on
 * standard error).
 */
pid_t startFollower(const int ready[2], const int go[2]) {
    const pid_t child = forkTalking(ready, go);
    if (child != 0)
        return child;
    if (setgroups(0, nullptr) != 0 || setgid(norva_test::kOrdinaryGroup) != 0 || setuid(norva_test::kOrdinaryUser) != 0)
        _exit(90);
    int status = 0;
    {
        SyncedSource reader(false);
        std::string frames;
        bool carried = false;
        const auto pull = [&] {
            const guint64 us = reader.nextExposure();
            frames += " " + std::to_string(us);
            carried = carried || us == kShared.exposure;
            return us != ~guint64{0};
        };
        if (!reader.play() || !pull() || !pull() || write(ready[1], "r", 1) != 1 || !byteWithin(go[0])) {
            status = 1;
        } else {
            const guint before = warningsOf(reader);
            for (int i = 0; i < 60 && status == 0 && warningsOf(reader) == before; ++i)
                status = pull() ? 0 : 1;
            for (int i = 0; i < 4 && status == 0; ++i)
                status = pull() ? 0 : 1;
            guint exposure = 0;
            g_object_get(reader.src, "exposure-time", &exposure, nullptr);
            std::lock_guard<std::mutex> lock(reader.warnings.mutex);
            if (status == 0 && (carried || exposure != 500))
                status = 3;
            else if (status == 0 &&
                     (reader.warnings.count != before + 1 ||
                      reader.warnings.texts.find("uid " + std::to_string(kOtherUser)) == std::string::npos))
                status = 2;
            if (status != 0)
                std::fprintf(stderr, "%d; exposure-time %u; frames' exposures%s; %u warnings:\n%s", status, exposure,
                             frames.c_str(), reader.warnings.count, reader.warnings.texts.c_str());
        }
    }
    _exit(status);
}

} // namespace

// A reader whose record has no writer takes a record that comes to its name later (a writer started after its
// own lost its name), but never another user's: that one is refused with a warning naming its owner, and the reader
// keeps its own exposure.
GST_START_TEST(test_reader_follows_no_record_of_another_user) {
    privateSharedMemory();
    Workspace ws;
    ws.writeParams("-sensorExposureSync");
    openToOthers(ws);
    clearRecordName();
    int ready[2], go[2];
    fail_unless(pipe2(ready, O_CLOEXEC) == 0 && pipe2(go, O_CLOEXEC) == 0);
    const pid_t reader = startFollower(ready, go);
    close(ready[1]);
    close(go[0]);
    const bool streaming = byteWithin(ready[0]);
    close(ready[0]);
    if (!streaming) {
        close(go[1]);
        fail("the reader does not stream (status %d)", childStatus(reader));
    }
    // The reader's own record loses its name, and another user's, with a live writer, takes it.
    fail_unless(shm_unlink(kShmName) == 0, "%s", std::strerror(errno));
    HeldRecord record(kShared, kOtherUser, kOtherGroup, 0666);
    fail_unless(write(go[1], "g", 1) == 1);
    close(go[1]);
    const int status = childStatus(reader);
    const SensorParams left = recordAtName();
    clearRecordName();
    fail_unless(status != 90, "cannot become another user");
    fail_unless(status == 0, "the reader's process ended with %d (1: no frames, 2: warnings, 3: exposure)", status);
    fail_unless(left.exposure == kShared.exposure && left.gain == kShared.gain, "the record was written into");
}
GST_END_TEST;

namespace {

/** An image setting: its property and what the main capture context holds for it. */
struct ImageSetting {
    const char *property;
    double (TestContext::*held)() const;
    gfloat changed; /**< a value the test sets while frames flow */
};

const ImageSetting kImageSettings[] = {
    {"brightness", &TestContext::getBrightness, -0.25f},       {"contrast", &TestContext::getContrast, 2.5f},
    {"saturation", &TestContext::getSaturation, 0.75f},        {"sharpness", &TestContext::getSharpness, 0.8f},
    {"denoiser-level", &TestContext::getDenoiserLevel, 0.25f}, {"wdr-level", &TestContext::getWDRLevel, 0.7f},
};

/** A setup file that gives each image setting another value than the property's default. */
constexpr const char *kImageSetup = "SHA_STRENGTH 0.4\nDNS_STRENGTH 1.2\nTNM_BRIGHTNESS 0.3\nTNM_CONTRAST 1.5\n"
                                    "TNM_COLOUR_SATURATION 1.4\nTNM_WEIGHT_LOCAL 0.6\n";

/** Each image setting's property against what the capture context holds; an empty string when they agree. */
std::string imageSettingsDiffer(GstElement *element) {
    GstNorvasrc *src = GST_NORVASRC(element);
    std::string differ;
    for (const ImageSetting &s : kImageSettings) {
        gfloat property = 0;
        g_object_get(element, s.property, &property, nullptr);
        gst_norvasrc_lock_contexts(src);
        const double held = (src->state->main_context->*s.held)();
        gst_norvasrc_unlock_contexts(src);
        if (std::fabs(held - property) > 1e-6)
            differ += std::string(" ") + s.property + " reads " + std::to_string(property) + ", the context holds " +
                      std::to_string(held) + ";";
    }
    return differ;
}

} // namespace

// The image settings reach the capture context from the first frame, their defaults included (the setup file has
// other values for each of them), and a change while frames flow reaches it for the next frames: what the
// properties read is what the frames are made with.
GST_START_TEST(test_image_settings_as_the_context_holds_them) {
    Workspace ws;
    Workspace::write(ws.setup, kImageSetup);
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, kNv12);
    gst_harness_play(h);
    for (int i = 0; i < 2; ++i) {
        GstBuffer *buffer = pullOrError(h, bus);
        fail_unless(buffer != nullptr, "%s", errorText(bus).c_str());
        gst_buffer_unref(buffer);
    }
    const std::string defaults = imageSettingsDiffer(src);
    for (const ImageSetting &s : kImageSettings)
        g_object_set(src, s.property, s.changed, nullptr);
    // The streaming thread applies the change before the next frame it fetches: buffers it queued before the change
    // may come first, so frames are taken until the context holds the new values, at most a few queues' worth.
    std::string changed;
    for (int i = 0; i < 30; ++i) {
        GstBuffer *buffer = pullOrError(h, bus);
        fail_unless(buffer != nullptr, "%s", errorText(bus).c_str());
        gst_buffer_unref(buffer);
        changed = imageSettingsDiffer(src);
        if (i >= 1 && changed.empty())
            break;
    }
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    fail_unless(defaults.empty(), "with the defaults:%s", defaults.c_str());
    fail_unless(changed.empty(), "after a change:%s", changed.c_str());
}
GST_END_TEST;

namespace {

/** Frames in a row inside the band around the target that count as settled. */
constexpr guint kSettled = 6;

} // namespace

// A new "exposure-time-step" while automatic exposure rests is taken up within a few frames: the exposure moves
// onto the new step (the sensor takes whole rows, so within a row of it), without any other setting changing.
GST_START_TEST(test_exposure_step_while_settled) {
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(1.0);
    TempDir dir;
    Loop loop("OV4689_0", 0x21,
              writeSetup(dir, NORVA_REFERENCE_SETUP, "AE_TARGET_BRIGHTNESS 0\nAE_BRACKET_SIZE 0.05\n"));
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-max-time", 20000u, nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    guint run = 0;
    LoopFrame f;
    for (guint i = 0; i < 90 && run < kSettled; i++) {
        fail_unless(loop.pull(&f), "%s", loop.error().c_str());
        run = f.hasBrightness && std::fabs(f.brightness) < 0.05 ? run + 1 : 0;
    }
    fail_unless(run == kSettled, "the loop did not settle");
    const guint settled = f.exposureUs;
    const double rowUs = rowTime->ns / 1000.0;
    fail_unless(rowUs > 0 && rowUs * 4 < settled, "rows of %g us, %u us", rowUs, settled);
    // A step of about two thirds of the exposure, which lies between two of its multiples.
    const guint step = settled * 2 / 3;
    const auto onStep = [&](guint us) {
        const double k = std::round(us / double(step));
        return k >= 1 && std::fabs(k * step - us) <= rowUs + 1;
    };
    fail_unless(!onStep(settled), "%u us is on a step of %u us", settled, step);

    g_object_set(loop.src, "exposure-time-step", step, nullptr);
    std::vector<guint> after;
    for (guint i = 0; i < 10 && (after.empty() || !onStep(after.back())); i++) {
        fail_unless(loop.pull(&f), "%s", loop.error().c_str());
        after.push_back(f.exposureUs);
    }
    loop.stop();
    std::string seen;
    for (guint us : after)
        seen += " " + std::to_string(us);
    fail_unless(onStep(after.back()), "a step of %u us; %u us before, then%s", step, settled, seen.c_str());
}
GST_END_TEST;

static Suite *norvasrc_runtime_suite(void) {
    Suite *s = suite_create("norvasrc_runtime");
    TCase *record = tcase_create("record");
    tcase_set_timeout(record, 180);
    suite_add_tcase(s, record);
    tcase_add_loop_test(record, test_what_is_found_at_the_record_name, 0, G_N_ELEMENTS(kRecordCases));
    tcase_add_loop_test(record, test_record_ends_with_its_writer, 0, 2);
    tcase_add_loop_test(record, test_fifo_at_the_name_holds_nothing, 0, 2);
    tcase_add_loop_test(record, test_reader_takes_a_live_writers_record_only, 0, G_N_ELEMENTS(kWriterCases));
    tcase_add_loop_test(record, test_record_of_another_user, 0, G_N_ELEMENTS(kOwnerCases));
    tcase_add_loop_test(record, test_record_changed_under_a_running_element, 0, G_N_ELEMENTS(kRecordChanges));
    tcase_add_test(record, test_reader_follows_no_record_of_another_user);
    TCase *settings = tcase_create("settings");
    tcase_set_timeout(settings, 300);
    suite_add_tcase(s, settings);
    tcase_add_test(settings, test_image_settings_as_the_context_holds_them);
    tcase_add_test(settings, test_exposure_step_while_settled);
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_runtime_suite();
    return gst_check_run_suite(s, "norvasrc_runtime", __FILE__);
}
