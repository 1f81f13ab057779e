// The board's imager ports as the element gets them: every sensor's frames that nobody takes cost no render, and
// every sensor's frame lasts as long as the sensor makes it, through the port the board puts in front of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ci/ci_api.h"
#include "platform/sim_capture.h"
#include "platform/sim_default_board.h"
#include "platform/sim_isp.h"
#include "platform/sim_sensor.h"
#include "sensorapi/sensorapi.h"
#include "sim_capture_internal.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "support/sensor_id.h"
#include "support/sim_fixture.h"

namespace {

class BoardPorts : public norva_test::SimTest {
protected:
    void TearDown() override {
        stop();
        sensors.reset();
        SimTest::TearDown();
    }

    /** The board built with the one sensor, streaming in mode 0 with `exposureUs`. */
    void stream(const char *name, QOR_UINT32 exposureUs) {
        stop();
        sensors.reset(); // restores the variable before it is set again
        sensors = std::make_unique<norva_test::ScopedEnv>(norva_sim::kSensorsVariable, name);
        norva_sim::SetVirtualClock(true);
        ASSERT_TRUE(norva_sim::UseDefaultBoard());
        ASSERT_EQ(Sensor_Initialise(norva_test::SensorIdOf(name), &handle), QOR_RES_OK);
        ASSERT_EQ(CI_DriverInit(&conn), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetPhyConnection(handle, conn), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetMode(handle, 0, SENSOR_FLIP_NONE), QOR_RES_OK);
        ASSERT_EQ(Sensor_Enable(handle), QOR_RES_OK);
        norva_test::logOf([&] { ASSERT_EQ(Sensor_SetExposureGain(handle, exposureUs, 1.0, 0), QOR_RES_OK); });
    }
    void stop() {
        if (handle != nullptr) {
            Sensor_Disable(handle);
            Sensor_Destroy(handle);
            handle = nullptr;
        }
        if (conn != nullptr) {
            CI_DriverFinalise(conn);
            conn = nullptr;
        }
    }

    std::unique_ptr<norva_test::ScopedEnv> sensors;
    SENSOR_HANDLE handle = nullptr;
    CI_CONNECTION *conn = nullptr;
};

// Through the port of every sensor on the board: frames that go by untaken are counted and not rendered, and the
// frame lasts at least what the sensor makes of its exposure (a period of 1 ns stands for "any paced rate"). Where
// the sensor stretches its frame (to the exposure, or by the frame length its driver writes), an exposure longer
// than the mode's frame makes the frame that long.
TEST_F(BoardPorts, EverySensorsUntakenFramesAndFrameLengthReachThePort) {
    struct Stretch {
        const char *name;
        QOR_UINT32 exposureUs; /* longer than the frame of mode 0 */
    };
    const Stretch stretched[] = {{"OV4689_0", 200000}, {"IMX415", 300000}};
    for (const norva_sim::BoardPosition &p : norva_sim::DefaultBoardPositions()) {
        if (std::strcmp(p.name, "ZYNQ") == 0)
            continue; // the generator board's fixed pattern has no exposure and is never rendered
        QOR_UINT32 exposure = 10000;
        for (const Stretch &s : stretched)
            exposure = std::strcmp(s.name, p.name) == 0 ? s.exposureUs : exposure;
        SCOPED_TRACE(p.name);
        stream(p.name, exposure);
        norva_sim::SimFrameSource *port = norva_sim::PluggedFrameSource(p.port);
        ASSERT_NE(port, nullptr);
        const norva_sim::SensorFrameCounters before = norva_sim::GetSensorFrameCounters(p.port);
        uint64_t lengthNs = 0;
        {
            std::lock_guard<std::mutex> lock(norva_sim::PlatformMutex());
            ASSERT_TRUE(port->ready(p.port));
            port->pass(p.port, 1000);
            lengthNs = port->frameLengthNs(p.port, 1);
        }
        const norva_sim::SensorFrameCounters after = norva_sim::GetSensorFrameCounters(p.port);
        EXPECT_EQ(after.frames - before.frames, 1000u);
        EXPECT_EQ(after.renders, before.renders);
        EXPECT_GE(lengthNs, 1000u);
        if (exposure > 10000) {
            EXPECT_GE(lengthNs, uint64_t{exposure} * 1000u * 99 / 100);
        }
    }
}

} // namespace
