/*
 * Controls defective pixel detection, the writing of a defect map and the correction from a map
 * read from a file. afterLoad() reads the map and this module owns it from then on, while
 * writeSetup() lends the pointer to the pipeline structure. The destructor takes the loan back
 * before freeing the memory. writeSetup() reads the imager size, decimation and offset from the
 * IIF structure, so that one must be filled first.
 */
#include "ispc/ModuleDPF.h"

#include <cstdlib>

#include "ispc/Pipeline.h"
#include "norvacommon/dpf_map.h"

namespace ISPC {

namespace {
// Stands in for a file name where a save asks for the minimum, maximum or default.
const char *const kFileBound = "<HW DPF read file>";
} // namespace

const ParamDefSingle<bool> &ModuleDPF::DPF_DETECT_ENABLE = *new ParamDefSingle<bool>("DPF_DETECT_ENABLE", false);
const ParamDefSingle<bool> &ModuleDPF::DPF_READ_ENABLE = *new ParamDefSingle<bool>("DPF_READ_MAP_ENABLE", false);
const ParamDefSingle<bool> &ModuleDPF::DPF_WRITE_ENABLE = *new ParamDefSingle<bool>("DPF_WRITE_MAP_ENABLE", false);
const ParamDef<int> &ModuleDPF::DPF_THRESHOLD = *new ParamDef<int>("DPF_THRESHOLD", 0, 63, 0);
const ParamDef<double> &ModuleDPF::DPF_WEIGHT = *new ParamDef<double>("DPF_WEIGHT", 0.0, 255.0, 16.0);
const ParamDefSingle<std::string> &ModuleDPF::DPF_READ_MAP_FILE =
    *new ParamDefSingle<std::string>("DPF_READ_MAP_FILE", "");

const char *const ModuleDPF::GROUP_NAME = "ModuleDPF";
const char *const ModuleDPF::GROUP_HEADER = "// Defective Pixels parameters";

const std::vector<ModuleDPF::Binding> &ModuleDPF::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(DPF_DETECT_ENABLE, &ModuleDPF::bDetect),
        bind(DPF_READ_ENABLE, &ModuleDPF::bRead),
        bind(DPF_WRITE_ENABLE, &ModuleDPF::bWrite),
        bind(DPF_THRESHOLD, &ModuleDPF::ui32Threshold),
        bind(DPF_WEIGHT, &ModuleDPF::fWeight),
        // The file is read in afterLoad; the bounds and the default name a placeholder.
        custom(
            DPF_READ_MAP_FILE.name, [](ModuleDPF &, const ParameterList &) {},
            [](const ModuleDPF &m, ParameterList &list, ModuleBase::SaveType t) {
                switch (t) {
                case ModuleBase::SAVE_VAL:
                    // Without a file name the tag is saved with an empty list of values rather
                    // than an empty string.
                    if (m.readMapFilename.empty()) {
                        list.addParameter(Parameter(DPF_READ_MAP_FILE.name, std::vector<std::string>()), true);
                    } else {
                        list.addParameter(Parameter(DPF_READ_MAP_FILE.name, m.readMapFilename), true);
                    }
                    break;
                case ModuleBase::SAVE_MIN:
                case ModuleBase::SAVE_MAX:
                    list.addParameter(Parameter(DPF_READ_MAP_FILE.name, kFileBound), true);
                    break;
                case ModuleBase::SAVE_DEF: {
                    Parameter p(DPF_READ_MAP_FILE.name, kFileBound);
                    p.setInfo(getParameterInfo(DPF_READ_MAP_FILE));
                    list.addParameter(p, true);
                    break;
                }
                default:
                    break;
                }
            }),
    };
    return table;
}

ModuleDPF::ModuleDPF()
    : SetupModuleImpl<ModuleDPF, STP_DPF>("ISPC_MOD_DPF"), bDetect(false), bRead(false), bWrite(false),
      ui32Threshold(0), fWeight(16.0), pDefectMap(nullptr), ui32NbDefects(0) {
    loadDefaults();
}

// The map is released with free(), so whatever fills pDefectMap has to allocate it with malloc()
// or its relatives.
ModuleDPF::~ModuleDPF() {
    if (pDefectMap == nullptr) {
        return;
    }
    // The block only borrows the map: it must not keep a pointer to freed memory.
    Pipeline *pipe = getPipeline();
    // The pointers are compared so that a map which is not this module's stays in place. The count
    // is cleared along with the pointer, as a count without a map would describe memory that is
    // gone.
    if (pipe != nullptr && pipe->getMCPipeline() != nullptr &&
        pipe->getMCPipeline()->sDPF.apDefectInput == pDefectMap) {
        pipe->getMCPipeline()->sDPF.apDefectInput = nullptr;
        pipe->getMCPipeline()->sDPF.ui32NDefect = 0;
    }
    free(pDefectMap);
    pDefectMap = nullptr;
}

// A map with no defects counts as no map, so a later load may still read a file.
bool ModuleDPF::hasInputMap() const { return pDefectMap != nullptr && ui32NbDefects != 0; }

QOR_RESULT ModuleDPF::afterLoad(const ParameterList &parameters) {
    // With a map already held, a new file name is ignored as well, so readMapFilename keeps naming
    // the file of the current map.
    if (!parameters.exists(DPF_READ_MAP_FILE.name) || hasInputMap()) {
        return QOR_RES_OK; // a map, once held, stays
    }
    readMapFilename = parameters.getParameter(DPF_READ_MAP_FILE);
    ui32NbDefects = 0;
    // A file that cannot be read does not fail the load: the module carries on with a count of 0.
    // The name is kept, so a later save still writes it.
    if (DPF_Load_bin(&pDefectMap, &ui32NbDefects, readMapFilename.c_str()) != QOR_RES_OK) {
        LOG_Warning("load", __LINE__, getLoggingName(), "failed to load the DPF read map - no map will be loaded\n");
        ui32NbDefects = 0;
    }
    return QOR_RES_OK;
}

QOR_RESULT ModuleDPF::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleDPF::writeSetup(MC_PIPELINE &mc) {
    const MC_IIF &iif = mc.sIIF;
    // Map coordinates are those of the image the pipeline receives; a defect outside it cannot be
    // corrected and the block would refuse the whole map.
    if (pDefectMap != nullptr) {
        // The imager size is doubled to get pixels: a stored width of 960 means 1920 columns, so x
        // may run from 0 to 1919.
        const QOR_UINT32 width = 2u * iif.ui16ImagerSize[0], height = 2u * iif.ui16ImagerSize[1];
        for (QOR_UINT32 i = 0; i < ui32NbDefects; i++) {
            // The map is a flat list of x, y pairs: defect 3 has its x at index 6 and its y at
            // index 7.
            const QOR_UINT32 x = pDefectMap[2 * i], y = pDefectMap[2 * i + 1];
            if (x >= width || y >= height) {
                QOR_LOG_ERROR(getLoggingName(), "defect %u at (%u, %u) lies outside the %ux%u image\n", i, x, y, width,
                              height);
                // Returns before the DPF structure is touched, so the earlier configuration stays.
                // The map is checked even when reading is disabled, because the pointer is handed
                // over in that case too.
                return QOR_RES_NOT_SUPPORTED;
            }
        }
    }
    MC_DPF &dpf = mc.sDPF;
    QOR_UINT8 enable = bDetect ? CI_DPF_DETECT_ENABLED : 0;
    if (bWrite) {
        // Detection is switched on here even if bDetect is false. The read flag below is added
        // separately and does not depend on detection.
        enable = CI_DPF_DETECT_ENABLED | CI_DPF_WRITE_MAP_ENABLED; // writing needs detection
    }
    if (bRead) {
        enable |= CI_DPF_READ_MAP_ENABLED;
    }
    dpf.eDPFEnable = enable;
    for (int i = 0; i < 2; i++) {
        dpf.aSkip[i] = static_cast<QOR_UINT8>(iif.ui16ImagerDecimation[i]);
        dpf.aOffset[i] = iif.ui16ImagerOffset[i];
    }
    dpf.ui8Threshold = static_cast<QOR_UINT8>(ui32Threshold);
    dpf.fWeight = fWeight;
    // The limit applies to the structure alone; fWeight keeps the requested value, so the warning
    // returns at each setup until the weight is lowered.
    if (fWeight > MAX_PROGRAMMED_WEIGHT) {
        QOR_LOG_WARNING(getLoggingName(), "weight %g above the hardware maximum, programming %g\n", fWeight,
                        MAX_PROGRAMMED_WEIGHT);
        dpf.fWeight = MAX_PROGRAMMED_WEIGHT;
    }
    dpf.apDefectInput = pDefectMap;
    // The count follows the pointer, so the structure does not announce defects without a map.
    dpf.ui32NDefect = pDefectMap != nullptr ? ui32NbDefects : 0;
    markUpdated(dpf);
    return QOR_RES_OK;
}

} // namespace ISPC
