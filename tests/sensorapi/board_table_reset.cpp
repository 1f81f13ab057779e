// Every test of the sensor API starts from the board table as the program was built with it. The table is
// process-wide and the PHY operations write its rows in place (the last switch's enable, lanes and frequencies), so a
// test that switched a sensor's PHY on and off would otherwise leave that row changed for the tests after it in the
// same process, and what a test sees would depend on which tests ran before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "sensorapi/sensor_phy.h"

namespace {

class BoardTableReset : public testing::EmptyTestEventListener {
public:
    BoardTableReset() { std::copy(std::begin(miravo_sensor_configs), std::end(miravo_sensor_configs), built_); }
    void OnTestStart(const testing::TestInfo &) override {
        std::copy(std::begin(built_), std::end(built_), miravo_sensor_configs);
    }

private:
    sensor_miravo_if_config built_[SENSOR_MIRAVO_TOTAL_NUM];
};

// Appended before main() runs the tests. The table is initialised with constants, before any code runs: the copy
// is the table as built.
const bool g_boardTableReset = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new BoardTableReset);
    return true;
}();

} // namespace
