// The board table and the sensor PHY layer.
#include "sensorapi/sensor_phy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "failure_cause.h"
#include "norvacommon/userlog.h"
#include "sys/sys_seam.h"

// Maps each board sensor number to its PHY device, imager input and parameter record, and drives
// the PHY through ioctls on that device. SensorPhyInit allocates the gasket and opens the device;
// the sensor driver then points psConfig at a table row, without which SensorPhyCtrl and the reset
// and mux calls refuse to work. The records live in one global table, so what a call writes into a
// row stays there for later calls and for other handles on the same sensor. SensorPhyDeinit frees
// the handle but not the row.
static_assert(sizeof(sensor_phy_params) == 32, "sensor_phy_params is the PHY driver's 32-byte record");
// The record goes to the driver by address, so a field that moves must stop the build here and not
// reach the ioctl at the wrong offset.
static_assert(offsetof(sensor_phy_params, mipi_osc_freq) == 10 && offsetof(sensor_phy_params, frame_width) == 16 &&
                  offsetof(sensor_phy_params, reset_gpio) == 28 && offsetof(sensor_phy_params, enable_mux) == 29,
              "sensor_phy_params layout");

namespace {

constexpr const char *kTag = SENSOR_PHY_LOG_TAG;

// The inner braces fill sensor_phy_params by position: type first, lanes fifth, numPhys ninth,
// zero elsewhere. Reordering the struct's fields would silently move these values.
constexpr sensor_miravo_if_config row(sensor_num sensor, QOR_UINT8 dev, imager_num imager, sensor_if_type type,
                                      QOR_UINT8 lanes, QOR_UINT8 numPhys) {
    return sensor_miravo_if_config{
        sensor, dev, imager,
        sensor_phy_params{static_cast<QOR_UINT32>(type), 0, 0, 0, lanes, 0, 0, 0, numPhys, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

} // namespace

extern "C" {

// Lookups compare the sensor field, so row order carries no meaning. The table is not const
// because enable, lanes, reset and frame size are written into params at run time. OV5695_1 and
// OV5695_2 both use device 1 and input MIPI1.
sensor_miravo_if_config miravo_sensor_configs[SENSOR_MIRAVO_TOTAL_NUM] = {
    row(SENSOR_MIRAVO_AR0330, 0, IMAGER_MIRAVO_PARA0, SENSOR_IF_HISPI, 0, 1),
    row(SENSOR_MIRAVO_OV4688, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV4689_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV4689_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV2718_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV2718_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV10823_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV10823_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV5647_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_OV5647_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_IMX415, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_OV5695_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_OV5695_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_OV5695_2, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_S5K3P9, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX219_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX219_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX335, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX327, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_ZYNQ, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_GC8034, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_GC5035, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 2, 0),
    row(SENSOR_MIRAVO_IMX662, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX477_0, 0, IMAGER_MIRAVO_MIPI0, SENSOR_IF_MIPI, 4, 0),
    row(SENSOR_MIRAVO_IMX477_1, 1, IMAGER_MIRAVO_MIPI1, SENSOR_IF_MIPI, 4, 0),
};

// Returns a pointer into the table, not a copy: callers write through it and must not free it. An
// unlisted number gives null.
sensor_miravo_if_config *SensorPhyConfigPtr(sensor_num num) {
    for (sensor_miravo_if_config &r : miravo_sensor_configs) {
        if (r.sensor == num)
            return &r;
    }
    return nullptr;
}

// An unlisted sensor gives IMAGER_MIRAVO_TOTAL_NUM, with no other sign of failure.
imager_num GetImagerNum(sensor_num num) {
    const sensor_miravo_if_config *r = SensorPhyConfigPtr(num);
    return r != nullptr ? r->imager : IMAGER_MIRAVO_TOTAL_NUM;
}

// 255 marks an unlisted sensor. In SensorPhyInit it becomes the name /dev/sensor_phy255, and the
// open decides the outcome.
QOR_UINT8 GetDevNum(sensor_num num) {
    const sensor_miravo_if_config *r = SensorPhyConfigPtr(num);
    return r != nullptr ? r->sensor_dev : 255;
}

// Returns a handle the caller ends with SensorPhyDeinit, or null with everything released again.
// calloc leaves psConfig and psConnection null; the driver has to supply both later.
SENSOR_PHY *SensorPhyInit(sensor_num num) {
    SENSOR_PHY *phy = static_cast<SENSOR_PHY *>(std::calloc(1, sizeof(SENSOR_PHY)));
    if (phy == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to allocate internal structure\n");
        return nullptr;
    }
    phy->psGasket = static_cast<CI_GASKET *>(std::calloc(1, sizeof(CI_GASKET)));
    if (phy->psGasket == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to allocate gasket struct\n");
        std::free(phy);
        return nullptr;
    }
    CI_GasketInit(phy->psGasket);
    const QOR_UINT8 dev = GetDevNum(num);
    char name[32];
    // The longest possible name, /dev/sensor_phy255, takes 18 characters and its terminator, well
    // within the 32 bytes.
    std::snprintf(name, sizeof name, "/dev/%s%d", "sensor_phy", dev);
    QOR_LOG_INFO(kTag, "Device: %s\n", name);
    phy->iFileDescriptor = SEAM_Open(name, O_RDWR, 0);
    if (phy->iFileDescriptor < 0) {
        QOR_LOG_ERROR(kTag, "Failed to open connection to sensor dev %d\n", dev);
        SensorNoteOpenFailed("the sensor PHY", name, phy->iFileDescriptor);
        std::free(phy->psGasket);
        std::free(phy);
        return nullptr;
    }
    // MIPI is the default; a driver on the parallel port sets bParallel itself, as AR330_SetMode
    // does.
    phy->psGasket->bParallel = QOR_FALSE;
    return phy;
}

namespace {

/** Why a gasket was not acquired: a running MIPI gasket is another capture's (another element, or context). */
void noteGasketRefused(unsigned gasket, CI_CONNECTION *connection, QOR_RESULT result) {
    // The details are read only when the query succeeds; if it fails, the general message with the
    // result code is used.
    CI_GASKET_INFO info{};
    if (CI_GasketGetInfo(&info, static_cast<QOR_UINT8>(gasket), connection) == QOR_RES_OK &&
        info.eType == CI_GASKET_MIPI && info.ui8MipiEnabledLanes > 0)
        SensorNoteFailure("The sensor is in use: another capture (another element, or another context on this "
                          "sensor) holds its imager input, gasket %u.",
                          gasket);
    else
        SensorNoteFailure("The sensor's imager input, gasket %u, refuses it (result %d).", gasket,
                          static_cast<int>(result));
}

} // namespace

// Claims or releases the gasket first, then hands the PHY its new settings. The order matters to
// callers: SENSOR_PHY_REFUSED on enable means the gasket is already held and must be released by a
// second call with bEnable false.
QOR_RESULT SensorPhyCtrl(SENSOR_PHY *psSensorPhy, QOR_BOOL bEnable, QOR_UINT8 uiMipiLanes, QOR_UINT8 ui8MipiHsFreqRange,
                         QOR_UINT8 /*ui8SensorNum*/) {
    if (psSensorPhy == nullptr || psSensorPhy->psGasket == nullptr || psSensorPhy->psConfig == nullptr)
        return QOR_RES_INVALID_PARAM;
    const QOR_RESULT ret = bEnable ? CI_GasketAcquire(psSensorPhy->psGasket, psSensorPhy->psConnection)
                                   : CI_GasketRelease(psSensorPhy->psGasket, psSensorPhy->psConnection);
    if (ret != QOR_RES_OK) {
        const unsigned gasket = psSensorPhy->psGasket->uiGasket;
        QOR_LOG_ERROR(kTag, "failed to %s the gasket %d!\n", bEnable ? "acquire" : "release", gasket);
        // Only a failed acquire can be explained by another holder, so a failed release records no
        // cause.
        if (bEnable)
            noteGasketRefused(gasket, psSensorPhy->psConnection, ret);
        return ret;
    }
    QOR_LOG_INFO(kTag, "%s gasket %d, %s PHY ...\n", bEnable ? "Acquired" : "Released", psSensorPhy->psGasket->uiGasket,
                 bEnable ? "enabling" : "disabling");
    // This is the shared table row, so the lanes and frequency range set here also go out with
    // later reset and mux requests.
    sensor_phy_params &p = psSensorPhy->psConfig->params;
    p.enable = bEnable ? 1 : 0;
    p.mipi_lanes = uiMipiLanes;
    p.mipi_hsfreqrange = ui8MipiHsFreqRange;
    QOR_LOG_INFO(kTag, "Mipi Lanes: %d, MipiHsFreqRange: %x\n", uiMipiLanes, ui8MipiHsFreqRange);
    if (SEAM_Ioctl(psSensorPhy->iFileDescriptor, SENSOR_PHY_IOCTL_CONFIG, &p) < 0)
        return SENSOR_PHY_REFUSED;
    return QOR_RES_OK;
}

// The first connection stays for the life of the handle; later calls are ignored. The handle only
// borrows it.
void SensorPhySetConnection(SENSOR_PHY *psSensorPhy, CI_CONNECTION *pConn) {
    if (psSensorPhy != nullptr && psSensorPhy->psConnection == nullptr)
        psSensorPhy->psConnection = pConn;
}

// Accepts null. It does not release the gasket in the imager, so a running sensor must be disabled
// with SensorPhyCtrl beforehand.
void SensorPhyDeinit(SENSOR_PHY *psSensorPhy) {
    if (psSensorPhy == nullptr)
        return;
    std::free(psSensorPhy->psGasket);
    if (psSensorPhy->iFileDescriptor >= 0)
        SEAM_Close(psSensorPhy->iFileDescriptor);
    std::free(psSensorPhy);
}

// Sends the whole parameter record with just one line changed. Any request other than the reset
// one is treated as the mux.
static QOR_RESULT phyLineIoctl(SENSOR_PHY *psSensorPhy, unsigned long request, QOR_BOOL bEnable) {
    if (psSensorPhy == nullptr || psSensorPhy->psConfig == nullptr)
        return QOR_RES_INVALID_PARAM;
    sensor_phy_params &p = psSensorPhy->psConfig->params;
    if (request == SENSOR_PHY_IOCTL_RESET)
        p.reset_gpio = bEnable ? 1 : 0;
    else
        p.enable_mux = bEnable ? 1 : 0;
    if (SEAM_Ioctl(psSensorPhy->iFileDescriptor, request, &p) < 0)
        return SENSOR_PHY_REFUSED;
    return QOR_RES_OK;
}

QOR_RESULT SensorPhySetGpioReset(SENSOR_PHY *psSensorPhy, QOR_BOOL bEnable) {
    return phyLineIoctl(psSensorPhy, SENSOR_PHY_IOCTL_RESET, bEnable);
}

QOR_RESULT SensorPhySetMux(SENSOR_PHY *psSensorPhy, QOR_BOOL bEnable) {
    return phyLineIoctl(psSensorPhy, SENSOR_PHY_IOCTL_MUX, bEnable);
}

QOR_RESULT find_i2c_dev(char *i2c_dev_path, unsigned int len) {
    static const char kPath[] = "/dev/i2c-0";
    // sizeof counts the terminator, so the buffer needs at least 11 bytes; a shorter one is
    // refused, not given a cut path.
    if (i2c_dev_path == nullptr || len < sizeof kPath)
        return QOR_RES_INVALID_PARAM;
    std::memcpy(i2c_dev_path, kPath, sizeof kPath);
    return QOR_RES_OK;
}

QOR_RESULT find_spi_dev(char *spi_dev_path, unsigned int len) {
    static const char kPath[] = "/dev/spidev1.3";
    // The same rule as for I2C; this path needs 15 bytes.
    if (spi_dev_path == nullptr || len < sizeof kPath)
        return QOR_RES_INVALID_PARAM;
    std::memcpy(spi_dev_path, kPath, sizeof kPath);
    return QOR_RES_OK;
}

} // extern "C"
