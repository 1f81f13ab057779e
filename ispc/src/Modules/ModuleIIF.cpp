/*
 * Describes how the imager's picture enters the pipeline: the capture window, the decimation and
 * the Bayer order, written to the MC_IIF record. It depends on a sensor throughout, since the
 * window is limited to the sensor's size on load and the Bayer order is read from it. beforeLoad
 * therefore has to succeed before the loads in the binding table run, and writeSetup checks for
 * the sensor again. Corners are held in pixels and decimation as its tag value minus one; the
 * conversion to the block's 2x2 cells happens in writeSetup.
 */
#include "ispc/ModuleIIF.h"

#include <algorithm>

#include "ispc/Pipeline.h"
#include "ispc/SensorFacts.h"

namespace ISPC {

namespace {

constexpr const char *kTag = "ISPC_MOD_IIF";
constexpr const char *kNoSensor = "Pipeline does not have a sensor to get information from!\n";

const int IIF_DECIMATION_DEF[2] = {1, 1};
const int IIF_CAPRECT_TL_DEF[2] = {0, 0};
const int IIF_CAPRECT_BR_DEF[2] = {0, 0};

/** The sensor of the module's pipeline, or null. */

/** Element i of an array parameter when it is present and reads as a whole integer, clamped; else `fallback`. */
int readElement(const ParameterList &list, const ParamDefArray<int> &def, unsigned i, int fallback) {
    return list.getParameter<int>(def.name, static_cast<int>(i), def.min, def.max, fallback);
}

typedef ModuleIIF::Binding Binding;

/** Saves an array member; `offset` is added to each value (the decimation is held minus one). */
void saveCorner(const ParamDefArray<int> &def, const QOR_UINT32 (&values)[2], QOR_UINT32 offset, ParameterList &list,
                ModuleBase::SaveType t) {
    // With an offset of 1, a held decimation of 0 is saved as 1, the value a later load turns back
    // into 0.
    saveParameter(list, t, def, std::vector<std::string>{toString(values[0] + offset), toString(values[1] + offset)});
}

} // namespace

const ParamDefSingle<std::string> &ModuleIIF::IIF_BAYERFMT =
    *new ParamDefSingle<std::string>("IIF_BAYER_FORMAT", "RGGB");
const ParamDefArray<int> &ModuleIIF::IIF_DECIMATION =
    *new ParamDefArray<int>("IIF_DECIMATION", 1, 16, IIF_DECIMATION_DEF, 2);
const ParamDefArray<int> &ModuleIIF::IIF_CAPRECT_TL =
    *new ParamDefArray<int>("IIF_CAP_RECT_TL", 0, 8192, IIF_CAPRECT_TL_DEF, 2);
const ParamDefArray<int> &ModuleIIF::IIF_CAPRECT_BR =
    *new ParamDefArray<int>("IIF_CAP_RECT_BR", 0, 8192, IIF_CAPRECT_BR_DEF, 2);

const char *const ModuleIIF::GROUP_NAME = "ModuleIIF";
const char *const ModuleIIF::GROUP_HEADER = "// Imager Interface parameters";

const std::vector<ModuleIIF::Binding> &ModuleIIF::bindings() {
    // The loads run after beforeLoad has found the sensor.
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        custom(
            IIF_CAPRECT_TL.name,
            [](ModuleIIF &m, const ParameterList &list) {
                // Dereferenced without a test, because beforeLoad refuses the load when the
                // pipeline has no sensor.
                const SensorFacts s = readSensorFacts(*m.getSensor());
                const int limit[2] = {static_cast<int>(s.uiWidth), static_cast<int>(s.uiHeight)};
                for (unsigned i = 0; i < 2; i++) {
                    const int v = readElement(list, IIF_CAPRECT_TL, i, IIF_CAPRECT_TL.defaultAt(i));
                    // The tag admits up to 8192, so the sensor's size is a second limit: on a 1920
                    // pixel wide sensor a start of 5000 becomes 1920.
                    m.aCropTL[i] = static_cast<QOR_UINT32>(std::min(v, limit[i]));
                }
            },
            [](const ModuleIIF &m, ParameterList &list, ModuleBase::SaveType t) {
                saveCorner(IIF_CAPRECT_TL, m.aCropTL, 0, list, t);
            }),
        custom(
            IIF_CAPRECT_BR.name,
            [](ModuleIIF &m, const ParameterList &list) {
                // The default corner is the sensor's last pixel, not the definition's default.
                const SensorFacts s = readSensorFacts(*m.getSensor());
                const int size[2] = {static_cast<int>(s.uiWidth), static_cast<int>(s.uiHeight)};
                for (unsigned i = 0; i < 2; i++) {
                    // The size is brought into the tag's range first and then reduced to the last
                    // index: 1920 gives 1919, and a sensor wider than 8192 gives 8191.
                    const int def = std::max(IIF_CAPRECT_BR.min, std::min(size[i], IIF_CAPRECT_BR.max)) - 1;
                    const int v = readElement(list, IIF_CAPRECT_BR, i, def);
                    // Applies to a value from the tag too: 1920 on a 1920 pixel wide sensor
                    // becomes 1919, so the corner stays inside the picture.
                    m.aCropBR[i] = static_cast<QOR_UINT32>(std::min(v, size[i] - 1));
                }
            },
            [](const ModuleIIF &m, ParameterList &list, ModuleBase::SaveType t) {
                saveCorner(IIF_CAPRECT_BR, m.aCropBR, 0, list, t);
            }),
        custom(
            IIF_DECIMATION.name,
            [](ModuleIIF &m, const ParameterList &list) {
                for (unsigned i = 0; i < 2; i++) {
                    // Turns the tag's 1 to 16 into the held 0 to 15; the save adds the 1 back.
                    m.aDecimation[i] = static_cast<QOR_UINT32>(list.getParameter(IIF_DECIMATION, i) - 1);
                }
            },
            [](const ModuleIIF &m, ParameterList &list, ModuleBase::SaveType t) {
                saveCorner(IIF_DECIMATION, m.aDecimation, 1, list, t);
            }),
        // Never read: the Bayer order always comes from the sensor, and is saved from it.
        custom(
            IIF_BAYERFMT.name, [](ModuleIIF &, const ParameterList &) {},
            [](const ModuleIIF &m, ParameterList &list, ModuleBase::SaveType t) {
                switch (t) {
                case ModuleBase::SAVE_VAL: {
                    const Sensor *sensor = m.getSensor();
                    // Without a sensor there is no order to report, so the save warns and adds no
                    // entry for this tag rather than writing a guess.
                    if (sensor == nullptr) {
                        LOG_Warning("save", __LINE__, m.getLoggingName(),
                                    "Cannot save sensor's Bayer format as attached pipeline does not have a "
                                    "sensor!\n");
                        break;
                    }
                    list.addParameter(IIF_BAYERFMT, getMosaicString(readSensorFacts(*sensor).eBayerFormat), true);
                    break;
                }
                // A Bayer order has no minimum or maximum, so both kinds of save write the plain
                // definition.
                case ModuleBase::SAVE_MIN:
                case ModuleBase::SAVE_MAX:
                    list.addParameterDef(IIF_BAYERFMT, true);
                    break;
                case ModuleBase::SAVE_DEF:
                    list.addParameterDef(IIF_BAYERFMT, true);
                    // The entry has to be added first, because the info is attached to what this
                    // lookup returns.
                    list.getParameter(IIF_BAYERFMT.name)->setInfo("{RGGB, GRBG, GBRG, BGGR}");
                    break;
                default:
                    break;
                }
            }),
    };
    return table;
}

// Sets the members straight from the definitions instead of running a load: the corner loads need
// a sensor, and no pipeline is passed in here. The bottom-right corner thus stays at {0, 0} until
// a real load replaces it with one based on the sensor.
ModuleIIF::ModuleIIF() : SetupModuleImpl<ModuleIIF, STP_IIF>(kTag) {
    for (unsigned i = 0; i < 2; i++) {
        aDecimation[i] = static_cast<QOR_UINT32>(IIF_DECIMATION.defaultAt(i) - 1);
        aCropTL[i] = static_cast<QOR_UINT32>(IIF_CAPRECT_TL.defaultAt(i));
        aCropBR[i] = static_cast<QOR_UINT32>(IIF_CAPRECT_BR.defaultAt(i));
    }
}

// Guards the loads of both corners, which use the sensor without testing it. The pipeline is
// tested first because the sensor is reached through it.
QOR_RESULT ModuleIIF::beforeLoad(const ParameterList &) {
    if (getPipeline() == nullptr) {
        LOG_Error("load", __LINE__, kTag, "Pipeline pointer not setup!\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (getPipeline()->getSensor() == nullptr) {
        LOG_Error("load", __LINE__, kTag, "%s", kNoSensor);
        return QOR_RES_UNAVAILABLE;
    }
    return QOR_RES_OK;
}

QOR_RESULT ModuleIIF::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleIIF::writeSetup(MC_PIPELINE &mc) {
    const Sensor *sensor = getPipeline()->getSensor();
    // Tested again because setup does not require an earlier load: a newly constructed module can
    // get here with its default members.
    if (sensor == nullptr) {
        LOG_Error("setup", __LINE__, kTag, "%s", kNoSensor);
        return QOR_RES_UNAVAILABLE;
    }
    // Both axes are checked before any field is written, so a refused window leaves the record as
    // it was.
    for (unsigned k = 0; k < 2; k++) {
        // A bottom-right corner more than a cell before the top-left one would wrap the size into nonsense.
        if (aCropBR[k] + 2u < aCropTL[k]) {
            LOG_Error("setup", __LINE__, kTag, "Capture window (%u,%u)-(%u,%u) ends before it starts\n", aCropTL[0],
                      aCropTL[1], aCropBR[0], aCropBR[1]);
            return QOR_RES_INVALID_PARAM;
        }
    }
    const SensorFacts s = readSensorFacts(*sensor);
    MC_IIF &iif = mc.sIIF;
    iif.ui8Imager = static_cast<QOR_UINT8>(s.uiImager);
    iif.eBayerFormat = s.eBayerFormat;
    iif.ui8BlackBorderOffset = 0;
    // For corners 0 and 1919 with a held decimation of 0, the size is 1921 / 2 = 960 cells; a held
    // decimation of 1 gives 1921 / 4 = 480. An end of 1918 leaves 1919 pixels, and 1920 / 2 still
    // gives 960.
    for (unsigned k = 0; k < 2; k++) {
        // Written as held, so a tag value of 1, meaning no decimation, goes out as 0.
        iif.ui16ImagerDecimation[k] = static_cast<QOR_UINT16>(aDecimation[k]);
        // The block counts the window in 2x2 cells, offset included; the corner is held in pixels.
        iif.ui16ImagerOffset[k] = static_cast<QOR_UINT16>(aCropTL[k] / 2u);
        // Counted in 2x2 cells after decimation: an odd pixel count makes a whole last cell first.
        iif.ui16ImagerSize[k] = static_cast<QOR_UINT16>((aCropBR[k] + 2u - aCropTL[k]) / (2u * (aDecimation[k] + 1u)));
    }
    markUpdated(iif);
    return QOR_RES_OK;
}

// Values without a case of their own are reported as RGGB, the same text as the tag's default.
std::string ModuleIIF::getMosaicString(MOSAICType mosaic) {
    switch (mosaic) {
    case MOSAIC_GRBG:
        return "GRBG";
    case MOSAIC_GBRG:
        return "GBRG";
    case MOSAIC_BGGR:
        return "BGGR";
    default:
        return "RGGB";
    }
}

} // namespace ISPC
