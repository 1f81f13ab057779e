/*
 * Routes device, file, sleep, GPIO and clock calls through a table of function pointers, so the
 * same callers can run on real hardware or on a simulation. Each SEAM_ wrapper asks SEAM_Current
 * for the table at the moment of the call: an override wins, then the cached choice, and failing
 * both, select() decides from NORVA_PLATFORM or the presence of the device node. A simulation has
 * to be registered before that first choice, because the result is kept for the rest of the
 * process. Tables are held by pointer only and must outlive their use.
 */
#include "sys/sys_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gpiod.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"

namespace {

constexpr const char *kTag = "SYS_USERIO";
constexpr const char *kIspDevice = "/dev/qornorva0";

int hwOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int hwClose(int fd) { return ::close(fd); }
// Folds errno into the return value, so a failure with EINVAL (22) comes back as -22 rather than
// -1. SEAM_Ioctl relies on this to recover the error code by negation.
long hwIoctl(int fd, unsigned long request, void *arg) {
    const int ret = ::ioctl(fd, request, arg);
    return ret < 0 ? -errno : ret;
}
void *hwMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int hwMunmap(void *addr, size_t length) { return ::munmap(addr, length); }
ssize_t hwRead(int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t hwWrite(int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
/** Platform files are read only when they are regular files: a FIFO in a board file's place must not block. */
FILE *hwFopen(const char *path, const char *mode) {
    // Only pure read modes such as "r" or "rb" take the regular-file path; "r+" can write and goes
    // to plain fopen along with "w" and "a".
    if (mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr)
        return QOR_OpenRegularFile(path, mode);
    return ::fopen(path, mode);
}
// Splits the microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns,
// which keeps tv_nsec below the one-second limit nanosleep enforces.
void hwUsleep(uint64_t us) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // retry sleeps only for what is left instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The GPIO calls go to the GPIO character-device library (v1 API), which needs a kernel GPIO device.
SEAM_GPIO_CHIP *hwGpioChipOpenByName(const char *name) {
    return reinterpret_cast<SEAM_GPIO_CHIP *>(gpiod_chip_open_by_name(name));
}
SEAM_GPIO_LINE *hwGpioChipGetLine(SEAM_GPIO_CHIP *chip, unsigned int offset) {
    return reinterpret_cast<SEAM_GPIO_LINE *>(gpiod_chip_get_line(reinterpret_cast<gpiod_chip *>(chip), offset));
}
int hwGpioLineRequestOutput(SEAM_GPIO_LINE *line, const char *consumer, int value) {
    return gpiod_line_request_output(reinterpret_cast<gpiod_line *>(line), consumer, value);
}
int hwGpioLineSetValue(SEAM_GPIO_LINE *line, int value) {
    return gpiod_line_set_value(reinterpret_cast<gpiod_line *>(line), value);
}
void hwGpioChipClose(SEAM_GPIO_CHIP *chip) {
    if (chip != nullptr)
        gpiod_chip_close(reinterpret_cast<gpiod_chip *>(chip));
}

// Initialised by position, so the entries must stay in the member order of SEAM_OPS. The trailing
// nulls are the optional operations, which the wrappers test before calling and replace with a
// default.
const SEAM_OPS kHardwareOps = {hwOpen,
                               hwClose,
                               hwIoctl,
                               hwMmap,
                               hwMunmap,
                               hwRead,
                               hwWrite,
                               hwFopen,
                               hwUsleep,
                               hwGpioChipOpenByName,
                               hwGpioChipGetLine,
                               hwGpioLineRequestOutput,
                               hwGpioLineSetValue,
                               hwGpioChipClose,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};

std::atomic<const SEAM_OPS *> g_simulation{nullptr};
std::atomic<const SEAM_OPS *> g_override{nullptr};
// Null until the first selection, then never changed, so a later registration or change of
// NORVA_PLATFORM has no effect.
std::atomic<const SEAM_OPS *> g_selected{nullptr};
std::mutex g_selectLock;

const SEAM_OPS *select() {
    std::lock_guard<std::mutex> lock(g_selectLock);
    // Checked again under the lock: another thread may have finished selecting while this one
    // waited, and both must end up with the same table.
    const SEAM_OPS *chosen = g_selected.load();
    if (chosen != nullptr)
        return chosen;

    const char *env = std::getenv("NORVA_PLATFORM");
    bool sim;
    if (env != nullptr && std::strcmp(env, "sim") == 0) {
        sim = true;
    } else if (env != nullptr && std::strcmp(env, "hw") == 0) {
        sim = false;
    } else {
        // An unset or empty variable falls through to detection silently; any other unrecognised
        // value is logged first. env cannot be null inside this branch, since a non-null result
        // means the variable is set.
        if (SEAM_UnknownPlatform() != nullptr) {
            QOR_LOG_WARNING(kTag, "NORVA_PLATFORM=\"%s\" is neither \"sim\" nor \"hw\"\n", env);
        }
        // F_OK tests only that the node exists, not that it can be opened, so a permission problem
        // still selects the hardware.
        sim = ::access(kIspDevice, F_OK) != 0;
    }
    // Applies to an explicit "sim" as well as to a missing device node.
    if (sim && g_simulation.load() == nullptr) {
        QOR_LOG_WARNING(kTag, "the simulated platform is not linked in: using the hardware\n");
        sim = false;
    }
    chosen = sim ? g_simulation.load() : &kHardwareOps;
    QOR_LOG_INFO(kTag, "platform: %s\n", sim ? "sim" : "hw");
    g_selected.store(chosen);
    return chosen;
}

/** The error of this thread's last ioctl through the seam (see SEAM_IoctlError). */
thread_local int t_ioctlError = 0;

} // namespace

extern "C" {

const SEAM_OPS *SEAM_HardwareOps(void) { return &kHardwareOps; }

void SEAM_RegisterSimulation(const SEAM_OPS *ops) { g_simulation.store(ops); }

// The lock is taken only until a choice is cached; afterwards this costs two atomic loads.
const SEAM_OPS *SEAM_Current(void) {
    const SEAM_OPS *ops = g_override.load();
    if (ops != nullptr)
        return ops;
    ops = g_selected.load();
    return ops != nullptr ? ops : select();
}

// Passing null removes the override and brings back the selected table. Since every call looks the
// table up afresh, descriptors and GPIO handles opened before a switch would be passed to the
// other table afterwards.
void SEAM_Override(const SEAM_OPS *ops) { g_override.store(ops); }

// The returned text belongs to the environment: do not free it, and copy it if the variable may be
// changed later.
const char *SEAM_UnknownPlatform(void) {
    const char *env = std::getenv("NORVA_PLATFORM");
    if (env == nullptr || env[0] == '\0' || std::strcmp(env, "sim") == 0 || std::strcmp(env, "hw") == 0)
        return nullptr;
    return env;
}

// May trigger the platform selection. An override with some third table, such as a test's, yields
// 0.
int SEAM_IsSimulated(void) {
    const SEAM_OPS *ops = SEAM_Current();
    return ops != &kHardwareOps && ops == g_simulation.load();
}

int SEAM_Open(const char *path, int flags, mode_t mode) { return SEAM_Current()->open(path, flags, mode); }
int SEAM_Close(int fd) { return SEAM_Current()->close(fd); }
long SEAM_Ioctl(int fd, unsigned long request, void *arg) {
    const long ret = SEAM_Current()->ioctl(fd, request, arg);
    // Success resets the stored error to 0, so SEAM_IoctlError describes the latest call on this
    // thread, not the latest failure.
    t_ioctlError = ret < 0 ? static_cast<int>(-ret) : 0;
    return ret;
}
int SEAM_IoctlError(void) { return t_ioctlError; }
void *SEAM_Mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return SEAM_Current()->mmap(addr, length, prot, flags, fd, offset);
}
int SEAM_Munmap(void *addr, size_t length) { return SEAM_Current()->munmap(addr, length); }
ssize_t SEAM_Read(int fd, void *buf, size_t count) { return SEAM_Current()->read(fd, buf, count); }
ssize_t SEAM_Write(int fd, const void *buf, size_t count) { return SEAM_Current()->write(fd, buf, count); }
FILE *SEAM_Fopen(const char *path, const char *mode) { return SEAM_Current()->fopen(path, mode); }
void SEAM_Usleep(uint64_t microseconds) { SEAM_Current()->usleep(microseconds); }
SEAM_GPIO_CHIP *SEAM_GpioChipOpenByName(const char *name) { return SEAM_Current()->gpio_chip_open_by_name(name); }
SEAM_GPIO_LINE *SEAM_GpioChipGetLine(SEAM_GPIO_CHIP *chip, unsigned int offset) {
    return SEAM_Current()->gpio_chip_get_line(chip, offset);
}
int SEAM_GpioLineRequestOutput(SEAM_GPIO_LINE *line, const char *consumer, int value) {
    return SEAM_Current()->gpio_line_request_output(line, consumer, value);
}
int SEAM_GpioLineSetValue(SEAM_GPIO_LINE *line, int value) { return SEAM_Current()->gpio_line_set_value(line, value); }
void SEAM_GpioChipClose(SEAM_GPIO_CHIP *chip) { SEAM_Current()->gpio_chip_close(chip); }
// Without the operation, or with a zero-sized buffer, returns 0 and leaves text untouched, so
// callers should check the result before reading it.
int SEAM_Refusal(char *text, size_t size) {
    const SEAM_OPS *ops = SEAM_Current();
    return ops->refusal != nullptr && size > 0 ? ops->refusal(text, size) : 0;
}
int SEAM_Absence(const char *device, int address, char *text, size_t size) {
    const SEAM_OPS *ops = SEAM_Current();
    return ops->absence != nullptr && device != nullptr && size > 0 ? ops->absence(device, address, text, size) : 0;
}
int SEAM_Carried(char *text, size_t size) {
    const SEAM_OPS *ops = SEAM_Current();
    return ops->carried != nullptr && size > 0 ? ops->carried(text, size) : 0;
}
// 0.0 means the current table supplies no paced rate.
double SEAM_PacedFrameRate(void) {
    const SEAM_OPS *ops = SEAM_Current();
    return ops->paced_frame_rate != nullptr ? ops->paced_frame_rate() : 0.0;
}
void SEAM_DatagenFrameRate(unsigned gasket, double fps) {
    const SEAM_OPS *ops = SEAM_Current();
    if (ops->datagen_frame_rate != nullptr)
        ops->datagen_frame_rate(gasket, fps);
}
// A table with its own clock takes precedence; otherwise this is the monotonic clock, which
// wall-time changes do not make jump.
uint64_t SEAM_DeviceClockNs(void) {
    const SEAM_OPS *ops = SEAM_Current();
    if (ops->device_clock_ns != nullptr)
        return ops->device_clock_ns();
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying: 5 s and 20 ns give 5000000020, already too large for
    // 32 bits.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // extern "C"
