// The frames of tools/sensor_frames.txt, which scripts/calibrate.sh and norva_frames hold a tile or a chart against,
// are the frames the drivers give when each mode is set up: every line against its driver, on a board carrying that
// sensor alone (as the calibration tool films it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ispc/Sensor.h"
#include "platform/sim_default_board.h"

namespace {

TEST(SensorFramesTable, EveryLineIsTheFrameTheDriverGives) {
    const char *before = std::getenv(norva_sim::kSensorsVariable);
    const std::string board = before != nullptr ? before : "";
    std::ifstream table(NORVA_TEST_SUPPORT_DIR "/../../tools/sensor_frames.txt");
    ASSERT_TRUE(table.good());
    std::string line;
    int lines = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, frame;
        int mode = -1;
        ASSERT_TRUE(static_cast<bool>(fields >> name >> mode >> frame)) << line;
        ASSERT_EQ(setenv(norva_sim::kSensorsVariable, name.c_str(), 1), 0);
        ASSERT_TRUE(norva_sim::UseDefaultBoard()) << line;
        const int id = ISPC::Sensor::GetSensorId(name);
        ASSERT_GE(id, 0) << line;
        ISPC::Sensor sensor(id);
        ASSERT_NE(sensor.getState(), ISPC::Sensor::SENSOR_ERROR) << line << ": " << sensor.getFailureCause();
        ASSERT_EQ(sensor.configure(mode, 0), QOR_RES_OK) << line << ": " << sensor.getFailureCause();
        EXPECT_EQ(std::to_string(sensor.uiWidth) + "x" + std::to_string(sensor.uiHeight), frame) << line;
        lines++;
    }
    EXPECT_GT(lines, 100);
    if (before != nullptr)
        setenv(norva_sim::kSensorsVariable, board.c_str(), 1);
    else
        unsetenv(norva_sim::kSensorsVariable);
    EXPECT_TRUE(norva_sim::UseDefaultBoard());
}

} // namespace
