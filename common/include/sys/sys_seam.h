#ifndef NORVA_SYS_SEAM_H
#define NORVA_SYS_SEAM_H

/*
 * The system-call seam: every contact of the stack with a platform device (the ISP driver, the dmabuf
 * device, I2C buses, sensor PHYs, GPIO lines, board files, the device-tree model, delays) goes through these
 * calls.
 * By default they are the real system calls; the simulated platform installs its own table.
 *
 * Selection: NORVA_PLATFORM = "sim" or "hw". Unset: "hw" when /dev/qornorva0 exists, else "sim".
 */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

/* GPIO chips and lines as the GPIO character-device library hands them out (opaque here). */
typedef struct SEAM_GPIO_CHIP SEAM_GPIO_CHIP;
typedef struct SEAM_GPIO_LINE SEAM_GPIO_LINE;

typedef struct SEAM_OPS {
    /** open(2): a descriptor, or -1 with errno set. */
    int (*open)(const char *path, int flags, mode_t mode);
    /** close(2): 0, or -1 with errno set. */
    int (*close)(int fd);
    /** ioctl(2) with a pointer or integer argument: the driver's non-negative answer, or -errno. */
    long (*ioctl)(int fd, unsigned long request, void *arg);
    /** mmap(2): the address, or MAP_FAILED. */
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    /** munmap(2): 0, or -1 with errno set. */
    int (*munmap)(void *addr, size_t length);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    /** fopen(3) for platform files (board files, device-tree model); reading opens only regular files. */
    FILE *(*fopen)(const char *path, const char *mode);
    /** Sleeps for the given microseconds (a virtual clock in tests). */
    void (*usleep)(uint64_t microseconds);
    /** Opens the GPIO chip called name ("gpiochip%d"): a handle, or null. */
    SEAM_GPIO_CHIP *(*gpio_chip_open_by_name)(const char *name);
    /** A line of an open chip, or null. */
    SEAM_GPIO_LINE *(*gpio_chip_get_line)(SEAM_GPIO_CHIP *chip, unsigned int offset);
    /** Requests the line as an output for consumer at the level (non-zero = high): 0, or -1. */
    int (*gpio_line_request_output)(SEAM_GPIO_LINE *line, const char *consumer, int value);
    /** Drives a requested line (non-zero = high): 0, or -1. */
    int (*gpio_line_set_value)(SEAM_GPIO_LINE *line, int value);
    /** Closes the chip and releases every line requested through it. */
    void (*gpio_chip_close)(SEAM_GPIO_CHIP *chip);
    /**
     * Why the platform refuses to open devices it has (a wrong setting of its environment, in words naming it): 1
     * with the reason in text (cut to size, always ended), or 0 when it refuses none. Null: it never refuses.
     */
    int (*refusal)(char *text, size_t size);
    /**
     * Why nothing answers where the stack found a device silent: at I2C address `address` of the bus `device`
     * ("/dev/i2c-N"), or (address -1) a data generator behind the sensor PHY `device` ("/dev/sensor_phyN"). 1 with
     * the reason (a device its board does not carry, in words naming its setting), 0 when it cannot say. Null: it
     * never says.
     */
    int (*absence)(const char *device, int address, char *text, size_t size);
    /**
     * What the platform's board carries, in words naming its setting, where the stack found another chip than the
     * one it expected at a sensor's address: 1 with the text, 0 when it cannot say. Null: it never says.
     */
    int (*carried)(char *text, size_t size);
    /**
     * The rate (frames a second) at which the platform's device makes the frames of a capture itself, on its own
     * clock, whatever the rate of their source (the simulated device in paced mode); 0 when it makes each frame as it
     * is asked for. Null: 0.
     */
    double (*paced_frame_rate)(void);
    /**
     * The device's clock in nanoseconds, on which the shots' linked-list and interrupt times are given: the system's
     * monotonic clock on the board; the simulated device's (which tests may drive by hand). Null: CLOCK_MONOTONIC.
     */
    uint64_t (*device_clock_ns)(void);
    /**
     * The rate (frames a second) the stack runs the data generator feeding `gasket` at, for a device whose generator
     * has no clock the stack sets (the simulated one): the device then makes its frames on demand on a clock of that
     * rate, as a sensor's. Null: the device's generator keeps its own clock.
     */
    void (*datagen_frame_rate)(unsigned gasket, double fps);
} SEAM_OPS;

#ifdef __cplusplus
extern "C" {
#endif

/* The calls the stack makes. */
int SEAM_Open(const char *path, int flags, mode_t mode);
int SEAM_Close(int fd);
long SEAM_Ioctl(int fd, unsigned long request, void *arg);
/** The system's reason for this thread's last failed SEAM_Ioctl (a positive errno), 0 when that call succeeded: a
 * caller that gets a failure from a layer above the ioctl reads why. */
int SEAM_IoctlError(void);
void *SEAM_Mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int SEAM_Munmap(void *addr, size_t length);
ssize_t SEAM_Read(int fd, void *buf, size_t count);
ssize_t SEAM_Write(int fd, const void *buf, size_t count);
FILE *SEAM_Fopen(const char *path, const char *mode);
void SEAM_Usleep(uint64_t microseconds);
SEAM_GPIO_CHIP *SEAM_GpioChipOpenByName(const char *name);
SEAM_GPIO_LINE *SEAM_GpioChipGetLine(SEAM_GPIO_CHIP *chip, unsigned int offset);
int SEAM_GpioLineRequestOutput(SEAM_GPIO_LINE *line, const char *consumer, int value);
int SEAM_GpioLineSetValue(SEAM_GPIO_LINE *line, int value);
void SEAM_GpioChipClose(SEAM_GPIO_CHIP *chip);
/** The platform's refusal to open its devices (see SEAM_OPS.refusal): 1 with the reason in text, else 0. */
int SEAM_Refusal(char *text, size_t size);
/** The platform's reason why nothing answers at a device (see SEAM_OPS.absence): 1 with the reason in text, else 0. */
int SEAM_Absence(const char *device, int address, char *text, size_t size);
/** What the platform's board carries (see SEAM_OPS.carried): 1 with the text, else 0. */
int SEAM_Carried(char *text, size_t size);
/** The rate at which the device makes frames itself (see SEAM_OPS.paced_frame_rate), or 0. */
double SEAM_PacedFrameRate(void);
/** The device's clock now, ns (see SEAM_OPS.device_clock_ns). */
uint64_t SEAM_DeviceClockNs(void);
/** Tells the device the rate the data generator feeding `gasket` runs at (see SEAM_OPS.datagen_frame_rate). */
void SEAM_DatagenFrameRate(unsigned gasket, double fps);

/** The real system calls. */
const SEAM_OPS *SEAM_HardwareOps(void);

/** Registers the simulated platform's table; called by the platform library when it is loaded. */
void SEAM_RegisterSimulation(const SEAM_OPS *ops);

/** The table in use, chosen on first use (see above). */
const SEAM_OPS *SEAM_Current(void);

/** Replaces the table in use (tests); null restores the selection by environment. */
void SEAM_Override(const SEAM_OPS *ops);

/** True when the table in use is the simulation's. */
int SEAM_IsSimulated(void);

/**
 * The value of NORVA_PLATFORM when it names neither platform ("sim", "hw") and is not empty, else NULL: the selection
 * then falls back to the device test, which a caller that starts the stack for a user refuses instead.
 */
const char *SEAM_UnknownPlatform(void);

#ifdef __cplusplus
}
#endif

#endif /* NORVA_SYS_SEAM_H */
