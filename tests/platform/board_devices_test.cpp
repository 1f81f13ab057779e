/*
 * Exercises the board's GPIO, I2C, PHY and file access through the SEAM_ calls, then compares the
 * results with what the simulator recorded. The fixture turns on the virtual clock before a test
 * and afterwards requires that no chip or descriptor is left open. Absent devices and faults are
 * injected between calls, and the event and transaction logs keep call order, so adding or moving
 * a call can change later expectations. One test calls the hardware table directly instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/sim_board.h"
#include "support/sim_fixture.h"

namespace {

using norva_sim::I2cFault;

// The address travels as the pointer value itself; there is no memory behind it to read.
void *slave(uintptr_t address) { return reinterpret_cast<void *>(address); }

class BoardDevices : public norva_test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        norva_sim::SetVirtualClock(true);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early and skips its close calls, so these counts
        // may then fail as well.
        EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
        EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
        EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
        SimTest::TearDown();
    }
};

TEST_F(BoardDevices, GpioLinesAndEventLog) {
    SEAM_GPIO_CHIP *chip = SEAM_GpioChipOpenByName("gpiochip0");
    ASSERT_NE(chip, nullptr);
    SEAM_GPIO_LINE *line = SEAM_GpioChipGetLine(chip, 11);
    ASSERT_NE(line, nullptr);
    // A line that has never been driven has no level yet, which reads as -1 rather than 0.
    EXPECT_EQ(norva_sim::GpioLevel(0, 11), -1);
    EXPECT_EQ(SEAM_GpioLineSetValue(line, 1), -1) << "a line must be requested before it is driven";
    EXPECT_EQ(SEAM_GpioLineRequestOutput(line, "Sensor", 0), 0);
    EXPECT_EQ(SEAM_GpioLineRequestOutput(line, "Sensor", 0), -1) << "requested twice";
    SEAM_Usleep(1000);
    // The value is reduced to 0 or 1 before it is recorded, so the event below reads "set 11=1"
    // and not 5.
    EXPECT_EQ(SEAM_GpioLineSetValue(line, 5), 0);
    EXPECT_EQ(norva_sim::GpioLevel(0, 11), 1) << "non-zero drives high";
    EXPECT_EQ(SEAM_GpioChipOpenByName("gpiochip8"), nullptr);
    norva_sim::SetGpioChipAbsent(3, true);
    EXPECT_EQ(SEAM_GpioChipOpenByName("gpiochip3"), nullptr);
    norva_sim::InjectGpioFault(0, 12, norva_sim::GpioFault::GetLine);
    EXPECT_EQ(SEAM_GpioChipGetLine(chip, 12), nullptr);
    SEAM_GpioChipClose(chip);
    EXPECT_EQ(norva_sim::GpioLevel(0, 11), 1) << "a released line keeps its level";
    const std::vector<std::string> expected = {
        "open gpiochip0", "set 11=1 failed", "request 11 out \"Sensor\" =0", "request 11 out \"Sensor\" =0 failed",
        "sleep 1000",     "set 11=1",        "open gpiochip8 failed",        "open gpiochip3 failed",
        "line 12 failed", "close gpiochip0"};
    EXPECT_EQ(norva_sim::BoardEvents(), expected);
}

// Without a kernel GPIO device the hardware table cannot open a chip; it must say so, not crash.
TEST_F(BoardDevices, HardwareGpioFailsCleanlyWithoutDevice) {
    EXPECT_EQ(SEAM_HardwareOps()->gpio_chip_open_by_name("gpiochip0"), nullptr);
    // The close entry has to accept the null pointer that a failed open returns.
    SEAM_HardwareOps()->gpio_chip_close(nullptr);
}

TEST_F(BoardDevices, I2cRegistersAutoIncrementAndFaults) {
    auto device = std::make_shared<norva_sim::I2cRegisterDevice>(2);
    // The test keeps its own reference to the device so that it can look at registers directly,
    // without a bus transfer.
    norva_sim::AttachI2cDevice(1, 0x36, device);
    const int fd = SEAM_Open("/dev/i2c-1", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SEAM_Ioctl(fd, 0x703, slave(0x36)), 0);
    // The first two bytes are the register number, high byte first, and the rest is data: w1 puts
    // 0x46 into 0x300A and w2 puts 0x88 into 0x300B. A write of the number alone only sets where
    // the next read starts, so reading two bytes from 0x300A gives 0x4688.
    const uint8_t w1[] = {0x30, 0x0A, 0x46}, w2[] = {0x30, 0x0B, 0x88}, addr[] = {0x30, 0x0A};
    EXPECT_EQ(SEAM_Write(fd, w1, 3), 3);
    EXPECT_EQ(SEAM_Write(fd, w2, 3), 3);
    EXPECT_EQ(SEAM_Write(fd, addr, 2), 2);
    uint8_t id[2] = {};
    EXPECT_EQ(SEAM_Read(fd, id, 2), 2);
    EXPECT_EQ((id[0] << 8) | id[1], 0x4688);
    // The burst starts at 0x0100, so 0xAA lands there and 0xBB in 0x0101.
    const uint8_t burst[] = {0x01, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(SEAM_Write(fd, burst, 4), 4);
    EXPECT_EQ(device->readRegister(0x0101), 0xBB) << "a longer write goes on at the next register";

    struct FaultCase {
        const char *name;
        I2cFault fault;
        long expected; /* of the faulty operation */
    };
    // A failing ioctl returns the negative error code itself. The short transfers return one byte
    // fewer than asked: 2 of 3 written, 1 of 2 read.
    const FaultCase faults[] = {{"ioctl", I2cFault::FailIoctl, -EIO},
                                {"short write", I2cFault::ShortWrite, 2},
                                {"short read", I2cFault::ShortRead, 1}};
    for (const FaultCase &c : faults) {
        SCOPED_TRACE(c.name);
        norva_sim::InjectI2cFault(1, c.fault);
        long got = 0;
        if (c.fault == I2cFault::FailIoctl)
            got = SEAM_Ioctl(fd, 0x703, slave(0x36));
        else if (c.fault == I2cFault::ShortWrite)
            got = SEAM_Write(fd, w1, 3);
        else
            got = SEAM_Read(fd, id, 2);
        EXPECT_EQ(got, c.expected);
        // Once only.
        EXPECT_EQ(SEAM_Ioctl(fd, 0x703, slave(0x36)), 0);
        EXPECT_EQ(SEAM_Write(fd, w1, 3), 3);
    }
    // Selecting an address does not probe for a device; its absence shows only at the first
    // transfer.
    EXPECT_EQ(SEAM_Ioctl(fd, 0x703, slave(0x10)), 0) << "any address is accepted";
    // Cleared first so that ENXIO can only come from this write, which reports through errno,
    // unlike the ioctl above.
    errno = 0;
    EXPECT_EQ(SEAM_Write(fd, addr, 2), -1) << "nobody answers at 0x10";
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(SEAM_Read(fd, id, 2), -1);

    // A write longer than a register write is logged in full, as an event and as a transaction.
    std::vector<uint8_t> table(100);
    // Bytes run from 0 to 99, so the logged text must end in 62 63, the hexadecimal for 98 and 99.
    for (size_t i = 0; i < table.size(); i++)
        table[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(SEAM_Ioctl(fd, 0x703, slave(0x36)), 0);
    // Clears the event list only; the transaction log still holds the entries from the start of
    // the test, which are checked further down.
    norva_sim::ClearBoardEvents();
    EXPECT_EQ(SEAM_Write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    const std::vector<std::string> events = norva_sim::BoardEvents();
    ASSERT_EQ(events.size(), 1u);
    // Five letters of "write" plus a space and two digits for each byte: 5 + 300 = 305 characters,
    // so nothing was cut.
    EXPECT_EQ(events[0].size(), 5u + 3u * table.size());
    EXPECT_EQ(events[0].substr(0, 15), "write 00 01 02 ");
    EXPECT_EQ(events[0].substr(events[0].size() - 6), " 62 63");
    EXPECT_EQ(norva_sim::I2cLog().back().bytes, table);
    EXPECT_EQ(SEAM_Ioctl(fd, 0x703, slave(0x10)), 0);

    const std::vector<norva_sim::I2cTransaction> log = norva_sim::I2cLog();
    ASSERT_GE(log.size(), 4u);
    // Entries follow the calls: the address selection, the three writes, then the two-byte read.
    EXPECT_EQ(log[0].kind, 'a');
    EXPECT_EQ(log[1].kind, 'w');
    EXPECT_EQ(log[1].bytes, (std::vector<uint8_t>{0x30, 0x0A, 0x46}));
    EXPECT_EQ(log[4].kind, 'r');
    EXPECT_EQ(log[4].bytes, (std::vector<uint8_t>{0x46, 0x88}));
    EXPECT_EQ(SEAM_Close(fd), 0);

    norva_sim::SetI2cBusAbsent(2, true);
    EXPECT_EQ(SEAM_Open("/dev/i2c-2", O_RDWR, 0), -1);
}

TEST_F(BoardDevices, PhyRecordsAndState) {
    const int fd = SEAM_Open("/dev/sensor_phy1", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    uint8_t record[32] = {};
    record[0] = 8; // MIPI
    record[4] = 1; // enable
    record[7] = 2; // lanes
    record[8] = 0x0A;
    // The oscillator value is stored low byte first, so 0x34 followed by 0x12 reads back as
    // 0x1234.
    record[10] = 0x34;
    record[11] = 0x12;
    EXPECT_EQ(SEAM_Ioctl(fd, norva_sim::kPhyConfigure, record), 0);
    const norva_sim::PhyState s = norva_sim::GetPhyState(1);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.lanes, 2);
    EXPECT_EQ(s.hsFreqRange, 0x0A);
    EXPECT_EQ(s.oscFreq, 0x1234);
    EXPECT_EQ(SEAM_Ioctl(fd, 0x8020F001ul, record), -ENOTTY);
    norva_sim::FailNextPhyIoctl(1);
    EXPECT_EQ(SEAM_Ioctl(fd, norva_sim::kPhyReset, record), -EIO);
    const std::vector<norva_sim::PhyRecord> log = norva_sim::PhyLog();
    // Three requests were made but only two are recorded.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, norva_sim::kPhyConfigure);
    EXPECT_EQ(0, std::memcmp(log[0].record, record, 32));
    EXPECT_EQ(SEAM_Close(fd), 0);
    norva_sim::SetPhyAbsent(0, true);
    EXPECT_EQ(SEAM_Open("/dev/sensor_phy0", O_RDWR, 0), -1);
    // Number 4 fails without having been marked absent, unlike number 0.
    EXPECT_EQ(SEAM_Open("/dev/sensor_phy4", O_RDWR, 0), -1);
}

TEST_F(BoardDevices, PlatformFilesUnderTheRoot) {
    std::string pattern = testing::TempDir() + "board_root_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const std::string root = pattern;
    ::mkdir((root + "/proc").c_str(), 0755);
    ::mkdir((root + "/proc/device-tree").c_str(), 0755);
    // The explicit length of 9 includes the terminating zero byte, as device-tree strings have
    // one; streaming the literal would drop it.
    std::ofstream(root + "/proc/device-tree/model", std::ios::binary).write("simboard\0", 9);
    norva_sim::SetPlatformRoot(root);
    FILE *f = SEAM_Fopen("/proc/device-tree/model", "r");
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(text, "simboard");
    // The name begins with the root's path but lies beside that directory, not in it, so
    // remove_all below would not delete it.
    const std::string other = root + "_other.txt";
    std::ofstream(other) << "x";
    f = SEAM_Fopen(other.c_str(), "r");
    EXPECT_NE(f, nullptr) << "paths outside the platform are used as they are";
    if (f != nullptr)
        std::fclose(f);
    std::remove(other.c_str());
    std::filesystem::remove_all(root);
}

} // namespace
