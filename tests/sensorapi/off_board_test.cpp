// Every sensor of the registry on the simulated default board that does not carry it: its creation fails at once,
// and the cause the user reads is the platform's (the board's variable and what the board carries), whatever the
// driver probes: a chip on its bus, or the data generator board behind its PHY.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sim_default_board.h"
#include "sensorapi/sensorapi.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "support/sim_fixture.h"

namespace {

class OffTheBoard : public norva_test::SimTest {};

TEST_F(OffTheBoard, EverySensorSaysThePlatformsReason) {
    // The variable set, naming none: the board carries nothing.
    norva_test::ScopedEnv env(norva_sim::kSensorsVariable, "");
    ASSERT_TRUE(norva_sim::UseDefaultBoard());
    const char **names = Sensor_ListAll();
    ASSERT_NE(names, nullptr);
    unsigned tried = 0;
    for (unsigned i = 0; names[i] != nullptr; i++) {
        if (std::strcmp(names[i], "DOR Idazida") == 0) // the ISP's own generator sits on no board position
            continue;
        SCOPED_TRACE(names[i]);
        tried++;
        SENSOR_HANDLE handle = nullptr;
        (void)norva_test::stderrOf(
            [&] { EXPECT_NE(Sensor_Initialise(static_cast<QOR_UINT16>(i), &handle), QOR_RES_OK); });
        EXPECT_EQ(handle, nullptr);
        const std::string cause = Sensor_FailureCause();
        const bool bus = cause.rfind("No sensor answers at I2C address ", 0) == 0 &&
                         !norva_test::contains(cause, "no sensor answers");
        const bool phy = cause.rfind("No data generator answers behind /dev/sensor_phy", 0) == 0 &&
                         !norva_test::contains(cause, "no data generator is plugged");
        EXPECT_TRUE(bus || phy) << cause;
        const std::string end = ": the board carries no sensor (NORVA_SIM_SENSORS is set but names none).";
        EXPECT_TRUE(cause.size() > end.size() && cause.compare(cause.size() - end.size(), end.size(), end) == 0)
            << cause;
        if (handle != nullptr)
            Sensor_Destroy(handle);
    }
    EXPECT_EQ(tried, norva_sim::DefaultBoardPositions().size());
}

} // namespace
