#ifndef NORVA_TEST_APPLIED_GAIN_H
#define NORVA_TEST_APPLIED_GAIN_H

// The check every driver's answer of the gain a write would apply passes: for gains across its range (between its
// steps, at its ends and beyond them), the answer leaves the bus and what the driver reports untouched, and equals
// the gain a write of the same exposure and gain then reports (and the sensor model decodes).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim_board.h"
#include "sensorapi/sensorapi.h"

namespace norva_test {

/** Gains spread over [lo, hi] at a pace that falls between the steps of the drivers, its ends, and beyond both. */
inline std::vector<double> GainsAcross(double lo, double hi) {
    std::vector<double> gains = {lo * 0.5, lo, hi, hi * 1.5};
    constexpr int kPoints = 37; // prime: the points do not line up with a driver's step
    for (int i = 1; i < kPoints; i++)
        gains.push_back(lo + (hi - lo) * i / kPoints);
    // Just off the first steps, where rounding to the nearest step and truncating differ.
    for (double d : {0.01, 0.03, 0.04, 0.07, 0.26, 0.49})
        gains.push_back(lo + d);
    return gains;
}

/**
 * For each gain of GainsAcross the sensor's range: Sensor_GetAppliedGain writes nothing on the bus and changes
 * neither the reported gain nor the reported exposure, and a Sensor_SetExposureGain with the same values then
 * reports the gain answered. `modelGain`, when given, is the gain the sensor model decodes from the registers.
 */
inline void ExpectAppliedGainIsWhatAWriteApplies(SENSOR_HANDLE h, QOR_UINT32 exposure,
                                                 const std::function<double()> &modelGain = nullptr) {
    double lo = 0, hi = 0;
    QOR_UINT8 contexts = 0;
    ASSERT_EQ(Sensor_GetGainRange(h, &lo, &hi, &contexts), QOR_RES_OK);
    for (double g : GainsAcross(lo, hi)) {
        SCOPED_TRACE("gain " + std::to_string(g) + " at " + std::to_string(exposure) + " us");
        double gainBefore = 0;
        QOR_UINT32 exposureBefore = 0;
        ASSERT_EQ(Sensor_GetCurrentGain(h, &gainBefore, 0), QOR_RES_OK);
        ASSERT_EQ(Sensor_GetExposure(h, &exposureBefore, 0), QOR_RES_OK);
        norva_sim::ClearI2cLog();
        double answer = -1;
        ASSERT_EQ(Sensor_GetAppliedGain(h, exposure, g, &answer, 0), QOR_RES_OK);
        EXPECT_TRUE(norva_sim::I2cLog().empty()) << norva_sim::I2cLog().size() << " transactions on the bus";
        double gainAfter = 0;
        QOR_UINT32 exposureAfter = 0;
        ASSERT_EQ(Sensor_GetCurrentGain(h, &gainAfter, 0), QOR_RES_OK);
        ASSERT_EQ(Sensor_GetExposure(h, &exposureAfter, 0), QOR_RES_OK);
        EXPECT_EQ(gainAfter, gainBefore);
        EXPECT_EQ(exposureAfter, exposureBefore);

        ASSERT_EQ(Sensor_SetExposureGain(h, exposure, g, 0), QOR_RES_OK);
        double reported = 0;
        ASSERT_EQ(Sensor_GetCurrentGain(h, &reported, 0), QOR_RES_OK);
        EXPECT_EQ(answer, reported);
        if (modelGain) {
            EXPECT_NEAR(answer, modelGain(), 1e-9);
        }
    }
}

} // namespace norva_test

#endif /* NORVA_TEST_APPLIED_GAIN_H */
