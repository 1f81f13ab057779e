#ifndef NORVA_TESTS_GST_SENSOR_RECORD_H
#define NORVA_TESTS_GST_SENSOR_RECORD_H

// The shared exposure record "norvasrc_sensor_params" as a test makes and reads it: a record the test holds as a
// live writer holds its own (a reader then takes what the test writes into it), and the record at the name.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gst/check/gstcheck.h>

#include "gstnorvasrc.h"

namespace norvasrc_test {

constexpr const char *kSensorRecordName = "/norvasrc_sensor_params";

/**
 * A record at the name made with the given owner and mode, the writer's lock taken on the test's own open of it, so
 * that a reader takes what the test writes into it.
 */
struct HeldRecord {
    int fd = -1;

    explicit HeldRecord(const SensorParams &values, uid_t owner = 0, gid_t group = 0, mode_t mode = 0600) {
        fd = shm_open(kSensorRecordName, O_RDWR | O_CREAT | O_EXCL, 0600);
        fail_unless(fd >= 0, "shm_open: %s", std::strerror(errno));
        fail_unless(fchown(fd, owner, group) == 0 && fchmod(fd, mode) == 0, "%s", std::strerror(errno));
        put(sizeof values, values);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kSensorParamsWriterByte;
        lock.l_len = 1;
        fail_unless(fcntl(fd, F_OFD_SETLK, &lock) == 0, "%s", std::strerror(errno));
    }
    ~HeldRecord() { close(fd); }
    HeldRecord(const HeldRecord &) = delete;
    HeldRecord &operator=(const HeldRecord &) = delete;

    /** Cuts or grows the object to `size` bytes, then writes `values` into its first bytes when they fit. */
    void put(off_t size, const SensorParams &values) {
        fail_unless(ftruncate(fd, size) == 0, "%s", std::strerror(errno));
        if (size >= static_cast<off_t>(sizeof values))
            fail_unless(pwrite(fd, &values, sizeof values, 0) == static_cast<ssize_t>(sizeof values));
    }
    struct stat status() const {
        struct stat st {};
        fail_unless(fstat(fd, &st) == 0);
        return st;
    }
};

/** The whole record at the name, read through a descriptor; zeros when there is none or it is cut. */
inline SensorParams recordAtName() {
    SensorParams record{};
    const int fd = shm_open(kSensorRecordName, O_RDONLY, 0);
    if (fd >= 0) {
        if (pread(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record))
            record = SensorParams{};
        close(fd);
    }
    return record;
}

} // namespace norvasrc_test

#endif
