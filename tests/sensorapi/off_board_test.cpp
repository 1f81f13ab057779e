// Every sensor of the registry on the simulated default board that does not carry it: its creation fails at once,
// and the cause the user reads is the platform's (the board's variable and what the board carries), whatever the
// driver probes: a chip on its bus (nothing there, or another sensor the board carries at its address), or the data
// generator board behind its PHY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/sim_default_board.h"
#include "sensorapi/sensorapi.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "support/sim_fixture.h"

namespace {

class OffTheBoard : public norva_test::SimTest {};

bool causeEndsWith(const std::string &text, const std::string &end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/** A board by its variable, and the end of the cause of every sensor it does not carry. */
struct OffBoardCase {
    const char *sensors;
    const char *carried;
};
const OffBoardCase kOffBoardCases[] = {
    // The variable set, naming none: the board carries nothing.
    {"", "the board carries no sensor (NORVA_SIM_SENSORS is set but names none)."},
    // The default board: its sensor answers at the addresses of some others (OV2718, OV5647, OV5695) with its own
    // identifier, and those are told what the board carries too.
    {"OV4689_0", "the board carries \"OV4689_0\" (NORVA_SIM_SENSORS)."},
};

TEST_F(OffTheBoard, EverySensorIsToldWhatTheBoardCarries) {
    for (const OffBoardCase &c : kOffBoardCases) {
        SCOPED_TRACE(std::string("NORVA_SIM_SENSORS=\"") + c.sensors + "\"");
        norva_test::ScopedEnv env(norva_sim::kSensorsVariable, c.sensors);
        ASSERT_TRUE(norva_sim::UseDefaultBoard());
        const std::vector<std::string> onBoard = norva_sim::DefaultBoardSensors();
        const char **names = Sensor_ListAll();
        ASSERT_NE(names, nullptr);
        unsigned tried = 0;
        for (unsigned i = 0; names[i] != nullptr; i++) {
            if (std::strcmp(names[i], "DOR Idazida") == 0) // the ISP's own generator sits on no board position
                continue;
            if (std::find(onBoard.begin(), onBoard.end(), names[i]) != onBoard.end())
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
            const bool other = cause.rfind("The chip at I2C address ", 0) == 0 &&
                               norva_test::contains(cause, " is another sensor: its identifier is ");
            EXPECT_TRUE(bus || phy || other) << cause;
            EXPECT_TRUE(causeEndsWith(cause, std::string(other ? "; " : ": ") + c.carried)) << cause;
            if (handle != nullptr)
                Sensor_Destroy(handle);
        }
        EXPECT_EQ(tried + onBoard.size(), norva_sim::DefaultBoardPositions().size());
    }
}

} // namespace
