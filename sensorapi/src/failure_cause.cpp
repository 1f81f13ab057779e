// The cause of a failed sensor bring-up or mode choice, kept per thread: the camera that asked reads it on the same
// thread right after the call failed. Written only on failure paths at start-up, never while frames flow.
#include "failure_cause.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sensorapi/sensorapi.h"
#include "sys/sys_seam.h"

namespace {

thread_local char t_cause[SENSOR_FAILURE_CAUSE_SIZE];

} // namespace

namespace norva_sensor {

void ClearFailureCause() { t_cause[0] = '\0'; }

bool FailureCauseNoted() { return t_cause[0] != '\0'; }

} // namespace norva_sensor

extern "C" {

const char *Sensor_FailureCause(void) { return t_cause; }

void SensorNoteFailure(const char *format, ...) {
    if (t_cause[0] != '\0')
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_cause, sizeof t_cause, format, args);
    va_end(args);
}

void SensorNoteOpenFailed(const char *what, const char *path, int fd) {
    // The platform's open returns the error as a negative number; the system's returns -1 with errno set.
    const int error = fd < -1 ? -fd : errno;
    // A platform that refuses its devices says why (its own setting that is wrong): that is the cause to act on.
    char refusal[SENSOR_FAILURE_CAUSE_SIZE];
    if (SEAM_Refusal(refusal, sizeof refusal) != 0)
        SensorNoteFailure("Cannot open %s %s: %s.", what, path, refusal);
    else
        SensorNoteFailure("Cannot open %s %s: %s.", what, path, std::strerror(error));
}

void SensorNoteRefusedStart(const char *what) {
    char refusal[SENSOR_FAILURE_CAUSE_SIZE];
    if (SEAM_Refusal(refusal, sizeof refusal) != 0)
        SensorNoteFailure("Cannot start %s: %s.", what, refusal);
}

void SensorNoteNoAnswer(QOR_UINT8 address, const char *bus) {
    // A platform that knows what its board carries says why (the setting that leaves the address empty).
    char absence[SENSOR_FAILURE_CAUSE_SIZE];
    if (SEAM_Absence(bus, address, absence, sizeof absence) != 0)
        SensorNoteFailure("No sensor answers at I2C address 0x%02x on %s: %s.", address, bus, absence);
    else
        SensorNoteFailure("No sensor answers at I2C address 0x%02x on %s: is it plugged in, at the slot the board "
                          "file gives it?",
                          address, bus);
}

bool SensorNoteNoGenerator(const char *phy) {
    char absence[SENSOR_FAILURE_CAUSE_SIZE];
    if (SEAM_Absence(phy, -1, absence, sizeof absence) == 0)
        return false;
    SensorNoteFailure("No data generator answers behind %s: %s.", phy, absence);
    return true;
}

void SensorNoteWrongChip(QOR_UINT8 address, const char *bus, unsigned found, unsigned expected) {
    // A platform that knows what its board carries says so (the setting that puts another sensor at the address),
    // as it does for an address where nothing answers.
    char carried[SENSOR_FAILURE_CAUSE_SIZE];
    if (SEAM_Carried(carried, sizeof carried) != 0)
        SensorNoteFailure("The chip at I2C address 0x%02x on %s is another sensor: its identifier is 0x%x, not 0x%x; "
                          "%s.",
                          address, bus, found, expected, carried);
    else
        SensorNoteFailure("The chip at I2C address 0x%02x on %s is another sensor: its identifier is 0x%x, not 0x%x.",
                          address, bus, found, expected);
}

} // extern "C"
