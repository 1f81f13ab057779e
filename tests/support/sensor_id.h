#ifndef NORVA_TEST_SENSOR_ID_H
#define NORVA_TEST_SENSOR_ID_H

// The sensor number of a registry name, for tests that create a driver by its name.
#include <gtest/gtest.h>

#include <cstring>

#include "sensorapi/sensorapi.h"

namespace norva_test {

/** The index of `name` in the sensor registry; a test failure and 0 when it is not there. */
inline QOR_UINT16 SensorIdOf(const char *name) {
    const char **names = Sensor_ListAll();
    for (QOR_UINT16 i = 0; names[i] != nullptr; i++)
        if (std::strcmp(names[i], name) == 0)
            return i;
    ADD_FAILURE() << "not in the registry: " << name;
    return 0;
}

} // namespace norva_test

#endif /* NORVA_TEST_SENSOR_ID_H */
