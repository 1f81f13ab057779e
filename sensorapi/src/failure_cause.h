#ifndef NORVA_SENSORAPI_FAILURE_CAUSE_H
#define NORVA_SENSORAPI_FAILURE_CAUSE_H

/*
 * Why the calling thread's running Sensor_Initialise or Sensor_SetMode fails, in words for the user, for
 * Sensor_FailureCause(): the layer that meets the failure (board file, sensor PHY, I2C bus, driver) records it next to
 * its log line. The first record of a call is kept, so that the cause is the first thing that went wrong.
 */

#include "norvacommon/userlog.h"
#include "qor_types.h"

/** Room for one cause, its end included; a longer one is cut. */
#define SENSOR_FAILURE_CAUSE_SIZE 1024

#ifdef __cplusplus
extern "C" {
#endif

/** Records the cause unless the running call has recorded one already. */
void SensorNoteFailure(const char *format, ...) LOG_PRINTF_FMT(1, 2);
/**
 * A device that did not open: `what` names it ("the I2C bus"), fd is what SEAM_Open returned. The reason is the
 * platform's refusal when it refuses its devices (SEAM_Refusal), else the system's.
 */
void SensorNoteOpenFailed(const char *what, const char *path, int fd);
/**
 * A start the platform refused: "Cannot start `what`: <the platform's refusal>." when the platform refuses its
 * devices (SEAM_Refusal); nothing otherwise (the caller's log line says what failed).
 */
void SensorNoteRefusedStart(const char *what);
/** No device answers at a sensor's I2C address: the platform's reason when it gives one (SEAM_Absence). */
void SensorNoteNoAnswer(QOR_UINT8 address, const char *bus);
/**
 * A data generator that has no bus to probe: true, with the cause recorded, when the platform says none is plugged
 * behind the sensor PHY `phy` (SEAM_Absence); false when it cannot say (real hardware answers only with frames).
 */
bool SensorNoteNoGenerator(const char *phy);
/** A device answers at the sensor's I2C address with another chip identifier. */
void SensorNoteWrongChip(QOR_UINT8 address, const char *bus, unsigned found, unsigned expected);

#ifdef __cplusplus
}

namespace norva_sensor {
/** Forgets the cause: each Sensor_Initialise and Sensor_SetMode starts without one. */
void ClearFailureCause();
/** Whether the running call has recorded a cause. */
bool FailureCauseNoted();
} // namespace norva_sensor
#endif

#endif /* NORVA_SENSORAPI_FAILURE_CAUSE_H */
