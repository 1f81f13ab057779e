// The capture context's outputs: the formats they have, could have or still may take, the switch of one output to
// a negotiated format (scaler factors and crop keeping the pixel aspect ratio), and the frame buffers of each
// output, allocated by the driver or allocated from the dmabuf allocator and imported.
#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "ispc/ModuleDGM.h"
#include "ispc/ModuleDSC.h"
#include "ispc/ModuleESC.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ModuleR2Y.h"
#include "ispc/ModuleY2R.h"
#include "norvacommon/ci_alloc_info.h"
#include "norvacommon/dmabuf.h"
#include "norvacommon/userlog.h"
#include "sys/sys_seam.h"
#include "testcontext.h"

// Declared ahead of the unnamed namespace so that it keeps external linkage; inside it, the name
// would denote a separate function private to this source file.
void disableOutputs(ISPC::ParameterList &list);

namespace {

constexpr const char *kTag = "norvalib";

/** Every format an output can take, in the order they are offered. */
const pxlFormat kSupportedFormats[] = {
    RGB_888_24,
    BGR_888_24,
    RGB_888_32,
    BGR_888_32,
    RGB_101010_32,
    BGR_101010_32,
    PXL_ISP_444IL3YCrCb8,
    PXL_ISP_444IL3YCbCr8,
    PXL_ISP_444IL3YCrCb10,
    PXL_ISP_444IL3YCbCr10,
    YVU_420_PL12_8,
    YUV_420_PL12_8,
    YVU_422_PL12_8,
    YUV_422_PL12_8,
    YVU_420_PL12_10,
    YUV_420_PL12_10,
    YVU_422_PL12_10,
    YUV_422_PL12_10,
    BAYER_RGGB_8,
    BAYER_RGGB_10,
    BAYER_RGGB_12,
};

template <class T> std::string text(T value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

// Callers use this on a list that a module's save has just filled, so the tag may be there already
// with the old value, and the new one has to win.
void setText(ISPC::ParameterList &list, const std::string &tag, const std::string &value) {
    list.addParameter(ISPC::Parameter(tag, value), true);
}

// Adds 15 and clears the low four bits: 1080 gives 1095 and then 1088, while 1088 stays as it is.
unsigned roundUp16(unsigned v) { return (v + 15u) & ~15u; }

/** How an encoder or display output takes its picture out of the image. */
struct Scaling {
    // Image columns per output column. It equals the pixel aspect ratio times vs, which is why the
    // ratio can be read back later as the quotient of the two.
    double u;  /* horizontal factor */
    double vs; /* vertical factor */
    // Columns cropped at the left edge, in image pixels; the same number goes at the right.
    // marginY does this for rows at top and bottom.
    unsigned marginX;
    unsigned marginY;
};

/**
 * The largest part of the W × H image that the requested size shows at pixel aspect ratio p without scaling up:
 * the rows or the columns are cropped evenly. False when no such part exists.
 */
bool scalingFor(unsigned W, unsigned H, unsigned width, unsigned height, double p, Scaling &s) {
    // A ratio that is not a positive finite number would turn the crop arithmetic into an undefined conversion.
    if (!(p > 0.0) || !std::isfinite(p))
        return false;
    // Both sizes are divisors here, so the caller has to refuse a zero width or height first.
    // Example: 640 × 480 from 1920 × 1080 at ratio 1 gives vs = 2.25, hs = 3 and u = 2.25.
    double vs = static_cast<double>(H) / height;
    double hs = static_cast<double>(W) / width;
    double u = p * vs;
    unsigned marginX = 0, marginY = 0;
    // The full height would need more columns than the image has, so rows are cropped. For 640 ×
    // 360 from 1440 × 1080 at ratio 1, u = 3 exceeds hs = 2.25: t = 810 rows are shown, d = 270
    // are dropped, marginY is 135, and vs and u both become 2.25.
    if (u > hs) {
        const unsigned t = static_cast<unsigned>(height * hs / p);
        const unsigned d = H - t;
        marginY = d / 2;
        // An even number of rows is removed so that both margins are equal. With d = 271 each side
        // loses 135 rows and the odd row stays in the picture.
        vs = static_cast<double>(H - (d & ~1u)) / height;
        u = p * vs;
    } else {
        const double wide = width * u;
        // In this branch the width needed is at most W, but rounding in floating point may land a
        // hair above it. The clamp keeps the unsigned subtraction below from wrapping. In the 640
        // × 480 example, wide = 1440, d = 480 and marginX = 240.
        const unsigned t = wide >= W ? W : static_cast<unsigned>(wide);
        const unsigned d = W - t;
        marginX = d / 2;
        hs = static_cast<double>(W - (d & ~1u)) / width;
    }
    // Truncating to whole pixels and keeping an odd row can leave u slightly larger than the
    // columns allow. Both factors are then lowered together, which keeps their ratio at p and the
    // picture inside the cropped area.
    if (hs < u) {
        vs = hs / p;
        u = hs;
    }
    // A factor below 1 would mean enlarging. Asking for 1920 × 1080 out of 1920 × 1080 at ratio 2
    // leaves 540 rows for 1080 lines, so vs = 0.5 and the request is refused.
    if (u < 1.0 || vs < 1.0)
        return false;
    // The result is written on success alone; a refused request leaves the caller's values as they
    // were.
    s = Scaling{u, vs, marginX, marginY};
    return true;
}

} // namespace

// Lists the outputs that are on, in the order extraction, display, encoder. The caller's list is
// cleared after both checks have passed, so a false return leaves its contents alone, while true
// with an empty list means that every one of these three outputs is off.
bool TestContext::getOutputFormats(std::list<BufferFormat> &formats) const {
    if (!isCameraConfigured())
        return false;
    const ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (out == nullptr)
        return false;
    const ISPC::Global_Setup g = pCamera->getPipeline()->getGlobalSetup();
    formats.clear();
    if (out->dataExtractionType != PXL_NONE) {
        BufferFormat f;
        f.format = out->dataExtractionType;
        // An extraction is raw sensor data at the full image size: it carries the sensor's mosaic,
        // passes no scaler and so has square pixels.
        f.mosaic = g.eSensor_bayer_format;
        f.width = g.ui32ImageWidth;
        f.height = g.ui32ImageHeight;
        f.pixelAspectRatio = 1.0;
        formats.push_back(f);
    }
    if (out->displayType != PXL_NONE) {
        const ISPC::ModuleDSC *dsc = module<ISPC::ModuleDSC>();
        BufferFormat f;
        f.format = out->displayType;
        f.width = g.ui32DispWidth;
        f.height = g.ui32DispHeight;
        // This reverses what configureOutput stores: pitch 0 is the aspect ratio times pitch 1, so
        // pitches of 3 and 2 read back as 1.5. Without a scaler module the pixels count as square.
        f.pixelAspectRatio = dsc != nullptr ? dsc->aPitch[0] / dsc->aPitch[1] : 1.0;
        formats.push_back(f);
    }
    if (out->encoderType != PXL_NONE) {
        const ISPC::ModuleESC *esc = module<ISPC::ModuleESC>();
        const ISPC::ModuleR2Y *r2y = module<ISPC::ModuleR2Y>();
        BufferFormat f;
        f.format = out->encoderType;
        f.width = g.ui32EncWidth;
        f.height = g.ui32EncHeight;
        f.pixelAspectRatio = esc != nullptr ? esc->aPitch[0] / esc->aPitch[1] : 1.0;
        f.bChromaInterstitial = esc != nullptr && esc->bChromaInterstitial;
        f.bBT601 = r2y != nullptr && r2y->eMatrix == ISPC::ModuleR2YBase::BT601;
        formats.push_back(f);
    }
    return true;
}

bool TestContext::getSupportedOutputFormats(std::list<BufferFormat> &formats) const {
    if (!isCameraConfigured())
        return false;
    const ISPC::Global_Setup g = pCamera->getPipeline()->getGlobalSetup();
    formats.clear();
    for (pxlFormat fmt : kSupportedFormats) {
        BufferFormat f;
        f.format = fmt;
        // The mosaic is set for extraction formats alone, and to the sensor's own, because
        // configureOutput refuses an extraction with any other mosaic.
        f.mosaic = BufferTypeFromPixelFormat(fmt) == CI_TYPE_DATAEXT ? g.eSensor_bayer_format : MOSAIC_NONE;
        f.width = g.ui32ImageWidth;
        f.height = g.ui32ImageHeight;
        // Zero marks the ratio as open. scalingFor refuses it, so a caller has to put in a real
        // ratio before handing an encoder or display entry to configureOutput.
        f.pixelAspectRatio = 0.0;
        formats.push_back(f);
    }
    return true;
}

// Starts from the full list and strikes out the formats whose output is in use already. Without an
// output module there is nothing to compare with, and the full list is returned.
bool TestContext::getPotentialOutputFormats(std::list<BufferFormat> &formats) const {
    if (!getSupportedOutputFormats(formats))
        return false;
    const ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (out == nullptr)
        return true;
    // Display and data extraction share one path through the hardware, so either of them being on
    // rules out the formats of both. The encoder is independent of them.
    const bool displayTaken = out->displayType != PXL_NONE || out->dataExtractionType != PXL_NONE;
    const bool encoderTaken = out->encoderType != PXL_NONE;
    formats.remove_if([&](const BufferFormat &f) {
        const CI_BUFFTYPE t = BufferTypeFromPixelFormat(f.format);
        return ((t == CI_TYPE_DISPLAY || t == CI_TYPE_DATAEXT) && displayTaken) ||
               (t == CI_TYPE_ENCODER && encoderTaken);
    });
    return true;
}

// Checks the request, works out crop and scaling, reports the visible bounds, and writes
// everything into a parameter list that the other overload loads and applies. Refusals up to the
// bounds step leave modules and buffers untouched; after it, module fields are changed directly.
bool TestContext::configureOutput(const BufferFormat &format, BufferFrameBounds *bounds) {
    ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (!isCameraConfigured() || out == nullptr) {
        QOR_LOG_ERROR(kTag, "camera not configured for context %d\n", iContext);
        return false;
    }
    const ISPC::Global_Setup g = pCamera->getPipeline()->getGlobalSetup();
    const unsigned W = g.ui32ImageWidth, H = g.ui32ImageHeight;
    const CI_BUFFTYPE type = BufferTypeFromPixelFormat(format.format);
    // These neutral values stay in force for an extraction, which is not scaled, so its bounds
    // below are the full frame bounds.
    Scaling s{1.0, 1.0, 0, 0};
    switch (type) {
    case CI_TYPE_DISPLAY:
        if (format.bBT601) {
            QOR_LOG_ERROR(kTag, "display output doesn't support BT601 colorimetry\n");
            return false;
        }
        /* fall through */
    case CI_TYPE_ENCODER:
        // The lower limit of 1 also protects the divisions in scalingFor, so this check has to
        // come before that call.
        if (format.width < 1 || format.width > W || format.height < 1 || format.height > H) {
            QOR_LOG_ERROR(kTag, "invalid image size %ux%u\n", format.width, format.height);
            return false;
        }
        if (!scalingFor(W, H, format.width, format.height, format.pixelAspectRatio, s)) {
            QOR_LOG_ERROR(kTag, "could not satisfy pixel aspect ratio %g\n", format.pixelAspectRatio);
            return false;
        }
        break;
    case CI_TYPE_DATAEXT:
        if (format.mosaic != g.eSensor_bayer_format) {
            QOR_LOG_ERROR(kTag, "invalid mosaic '%s'\n", MosaicString(format.mosaic));
            return false;
        }
        if (format.width != W || format.height != H) {
            QOR_LOG_ERROR(kTag, "invalid image size %ux%u\n", format.width, format.height);
            return false;
        }
        break;
    default:
        QOR_LOG_ERROR(kTag, "unsupported pixel format '%s'\n", FormatString(format.format));
        return false;
    }

    // The margins are in image pixels and the bounds in the units of the frame bounds, hence the
    // whole-number factors rx and ry. With a bound width of 3840 over an image width of 1920, rx
    // is 2, and a margin of 240 moves x by 480 and takes 960 off the width. The bounds are filled
    // in before the switch, so they may be set even when the method then returns false.
    if (bounds != nullptr) {
        const unsigned rx = g.ui32FrameBoundWidth / W, ry = g.ui32FrameBoundHeight / H;
        bounds->x = static_cast<QOR_INT32>(g.ui32FrameBoundX + rx * s.marginX);
        bounds->y = static_cast<QOR_INT32>(g.ui32FrameBoundY + ry * s.marginY);
        bounds->width = g.ui32FrameBoundWidth - 2 * rx * s.marginX;
        bounds->height = g.ui32FrameBoundHeight - 2 * ry * s.marginY;
    }

    ISPC::ParameterList list;
    // The list starts from the output module's present values, so that an output this request does
    // not concern keeps its format when the list is loaded back.
    out->save(list, ISPC::ModuleBase::SAVE_VAL);
    const std::string name = ISPC::ModuleOUT::getPixelFormatString(format.format);
    const std::string none = ISPC::ModuleOUT::getPixelFormatString(PXL_NONE);
    if (type == CI_TYPE_ENCODER || type == CI_TYPE_DISPLAY) {
        ISPC::ModuleScalerBase *scaler = nullptr;
        ISPC::SetupModule *scalerModule = nullptr;
        if (type == CI_TYPE_ENCODER) {
            setText(list, ISPC::ModuleOUT::ENCODER_TYPE.name, name);
            const ISPC::ModuleR2YBase::StdMatrix matrix =
                format.bBT601 ? ISPC::ModuleR2YBase::BT601 : ISPC::ModuleR2YBase::BT709;
            // The encoder's colour matrix is given to both conversion modules, so that the two
            // directions agree. Saving them into the list matters: the other overload reloads a
            // module from the list when its group is present, and requests its update.
            if (ISPC::ModuleR2Y *r2y = module<ISPC::ModuleR2Y>()) {
                r2y->eMatrix = matrix;
                r2y->save(list, ISPC::ModuleBase::SAVE_VAL);
            }
            if (ISPC::ModuleY2R *y2r = module<ISPC::ModuleY2R>()) {
                y2r->eMatrix = matrix;
                y2r->save(list, ISPC::ModuleBase::SAVE_VAL);
            }
            ISPC::ModuleESC *esc = module<ISPC::ModuleESC>();
            if (esc != nullptr)
                esc->bChromaInterstitial = format.bChromaInterstitial;
            // The same object is held under two types: one pointer reaches the pitch and rectangle
            // fields shared by both scalers, the other the save method of a setup module.
            scaler = esc;
            scalerModule = esc;
        } else {
            setText(list, ISPC::ModuleOUT::DISPLAY_TYPE.name, name);
            // Display and extraction cannot run together, so choosing a display format switches
            // the extraction off in the same list. The extraction branch does the reverse.
            setText(list, ISPC::ModuleOUT::DATAEXTRA_TYPE.name, none);
            ISPC::ModuleDSC *dsc = module<ISPC::ModuleDSC>();
            scaler = dsc;
            scalerModule = dsc;
        }
        // The rectangle mixes two scales: its origin is the crop margin in image pixels, its size
        // the requested output size. For 640 × 480 from 1920 × 1080 at ratio 1 the fields become
        // 240, 0, 640, 480 with both pitches 2.25.
        if (scaler != nullptr) {
            scaler->aPitch[0] = s.u;
            scaler->aPitch[1] = s.vs;
            scaler->eRectType = ISPC::SCALER_RECT_SIZE;
            scaler->aRect[0] = s.marginX;
            scaler->aRect[1] = s.marginY;
            scaler->aRect[2] = format.width;
            scaler->aRect[3] = format.height;
            scalerModule->save(list, ISPC::ModuleBase::SAVE_VAL);
        }
    } else {
        // The module's point is that of an extraction already on, else the setup files'. Reading the module's
        // alone would take point 3 for every request, since the outputs start off: point 2 (after the filter line
        // store) could then never be had.
        int point = list.getParameter(ISPC::ModuleOUT::DATAEXTRA_POINT);
        if (point == 3)
            point = setupExtractionPoint;
        // Any value other than 2 ends up as point 1. A saved 3 with a setup value of 2 gives 2; a
        // saved 3 with a setup value of 3 gives 1.
        setText(list, ISPC::ModuleOUT::DATAEXTRA_POINT.name, text(point == 2 ? 2 : 1));
        setText(list, ISPC::ModuleOUT::DATAEXTRA_TYPE.name, name);
        setText(list, ISPC::ModuleOUT::DISPLAY_TYPE.name, none);
    }
    return configureOutput(list);
}

// Applies a list in a fixed order: reload the modules whose groups it contains, free the buffers
// that no longer fit, set up the modules that asked for it, configure the camera's modules, then
// allocate. A failure ends the sequence where it stands; the steps already done are not undone.
bool TestContext::configureOutput(const ISPC::ParameterList &list) {
    ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (!isCameraConfigured() || out == nullptr) {
        QOR_LOG_ERROR(kTag, "camera not configured for context %d\n", iContext);
        return false;
    }
    std::set<CI_BUFFTYPE> toFree, toAllocate;
    // Loading changes the module's values alone; the update request is what makes setupRequested
    // pick the module up further down. A module the pipeline does not have is skipped.
    auto reload = [&](ISPC::SetupModule *m) {
        if (m != nullptr) {
            m->load(list);
            m->requestUpdate();
        }
    };
    // New scaler values may change the picture size, so the encoder's buffers are given up even if
    // its format stays. An encoder that is on then appears in both sets, and gets new buffers
    // after the old ones are freed.
    if (list.hasGroup(ISPC::ModuleESC::GROUP_NAME)) {
        reload(module<ISPC::ModuleESC>());
        toFree.insert(CI_TYPE_ENCODER);
    }
    if (list.hasGroup(ISPC::ModuleDSC::GROUP_NAME)) {
        reload(module<ISPC::ModuleDSC>());
        toFree.insert(CI_TYPE_DISPLAY);
    }
    if (list.hasGroup(ISPC::ModuleR2Y::GROUP_NAME))
        reload(module<ISPC::ModuleR2Y>());
    if (list.hasGroup(ISPC::ModuleY2R::GROUP_NAME))
        reload(module<ISPC::ModuleY2R>());
    if (list.hasGroup(ISPC::ModuleOUT::GROUP_NAME)) {
        reload(out);
        // Modules whose set-up depends on the output formats.
        for (ISPC::SetupID id : {ISPC::STP_DGM, ISPC::STP_MIE, ISPC::STP_R2Y, ISPC::STP_Y2R}) {
            if (ISPC::SetupModule *m = pCamera->getPipeline()->getModule(id))
                m->requestUpdate();
        }
        const std::pair<ePxlFormat, CI_BUFFTYPE> outputs[] = {
            {out->encoderType, CI_TYPE_ENCODER},        {out->displayType, CI_TYPE_DISPLAY},
            {out->dataExtractionType, CI_TYPE_DATAEXT}, {out->hdrExtractionType, CI_TYPE_HDREXT},
            {out->raw2DExtractionType, CI_TYPE_RAW2D},
        };
        // Each output lands in exactly one set here, by whether it has a format. The entries made
        // for the scalers above stay in toFree as well.
        for (const auto &o : outputs)
            (o.first != PXL_NONE ? toAllocate : toFree).insert(o.second);
    }
    if (!freeBuffers(toFree)) {
        QOR_LOG_ERROR(kTag, "failed to delete buffers for context %d\n", iContext);
        return false;
    }
    if (pCamera->getPipeline()->setupRequested() != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to setup requested modules for context %d\n", iContext);
        return false;
    }
    if (!configureModules()) {
        QOR_LOG_ERROR(kTag, "failed to configure camera modules for context %d\n", iContext);
        return false;
    }
    // An output that still has buffers keeps them and gets no second set. When the display is
    // switched on beside a running encoder, the encoder's buffers survive and the display's are
    // allocated. Retired buffers do not count, as they have left this map.
    for (const auto &b : buffers)
        toAllocate.erase(b.second.eType);
    if (!allocateBuffers(toAllocate)) {
        QOR_LOG_ERROR(kTag, "failed to allocate buffers for context %d\n", iContext);
        return false;
    }
    return true;
}

// Switches the outputs off by way of the normal configuration path, which then frees their
// buffers. Without an output module the list stays without saved values and configureOutput itself
// reports the failure.
bool TestContext::freeOutputBuffers() {
    ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    ISPC::ParameterList list;
    if (out != nullptr)
        out->save(list, ISPC::ModuleBase::SAVE_VAL);
    disableOutputs(list);
    const bool ok = configureOutput(list);
    if (!ok)
        QOR_LOG_ERROR(kTag, "failed to disable outputs\n");
    return ok;
}

QOR_UINT32 TestContext::calcBufferSize(const PIXELTYPE &type, CI_BUFFTYPE bufferType, bool tiled) {
    (void)tiled; // every buffer of the system is linear
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr)
        return 0;
    const ISPC::Pipeline &p = *pCamera->getPipeline();
    unsigned width, height;
    // The encoder and display sizes are the pipeline's maximum, not the size of a particular
    // frame. The height is rounded up to 16 lines before the stride calculation.
    if (bufferType == CI_TYPE_ENCODER) {
        width = p.getMaxEncoderWidth();
        height = roundUp16(p.getMaxEncoderHeight());
    } else if (bufferType == CI_TYPE_DISPLAY) {
        width = p.getMaxDisplayWidth();
        height = roundUp16(p.getMaxDisplayHeight());
    } else {
        const ISPC::Global_Setup g = p.getGlobalSetup();
        width = g.ui32ImageWidth;
        height = roundUp16(g.ui32ImageHeight);
    }
    CI_SIZEINFO info = {};
    QOR_RESULT ret;
    switch (type.eBuffer) {
    case TYPE_YUV:
        ret = CI_ALLOC_YUVSizeInfo(&type, width, height, nullptr, &info);
        break;
    case TYPE_RGB:
        ret = CI_ALLOC_RGBSizeInfo(&type, width, height, nullptr, &info);
        break;
    case TYPE_BAYER:
        ret = bufferType == CI_TYPE_RAW2D ? CI_ALLOC_Raw2DSizeInfo(&type, width, height, nullptr, &info)
                                          : CI_ALLOC_RGBSizeInfo(&type, width, height, nullptr, &info);
        break;
    // An output that is off has no pixel type; it yields 0 without an error in the log, unlike the
    // failures around it.
    case TYPE_NONE:
        return 0;
    default:
        QOR_LOG_ERROR(kTag, "Invalid buffer type : %d\n", static_cast<int>(type.eBuffer));
        return 0;
    }
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to calculate buffer size!\n");
        return 0;
    }
    // Adds the main plane and the chroma plane. The 64-bit casts come before the multiplications,
    // so a large product is not cut to 32 bits before the limit check below.
    QOR_UINT64 size = static_cast<QOR_UINT64>(info.ui32Stride) * info.ui32Height +
                      static_cast<QOR_UINT64>(info.ui32CStride) * info.ui32CHeight;
    // Rounds up to whole pages of the device's MMU: 10000 bytes with pages of 4096 become 3 pages,
    // 12288 bytes. A page size of 0 skips the step, which would otherwise divide by zero.
    const QOR_UINT64 page = pCamera->hwInfo.mmu_ui32PageSize;
    if (page != 0)
        size = (size + page - 1) / page * page;
    // The size is handed on as 32 bits. A larger one is refused, since the cast would silently
    // turn it into a much smaller buffer.
    if (size > 0xFFFFFFFFull) {
        QOR_LOG_ERROR(kTag, "Failed to calculate buffer size!\n");
        return 0;
    }
    return static_cast<QOR_UINT32>(size);
}

int TestContext::allocAndImportBuffer(const PIXELTYPE &type, CI_BUFFTYPE bufferType, bool tiled, QOR_UINT32 *id) {
    const QOR_UINT32 size = calcBufferSize(type, bufferType, tiled);
    // No allocation is tried for a size of 0, be it from an output that is off or from a
    // calculation that failed.
    if (size == 0)
        return QOR_RES_EMPTY;
    return createBuffer(bufferType, size, tiled, id);
}

// Gets the memory, makes it known to the camera, and records it in `buffers` as the last step.
// Until then the new memory belongs to this method, so each failure after the dmabuf allocation
// has to free the handle before returning.
int TestContext::createBuffer(CI_BUFFTYPE bufferType, QOR_UINT32 size, bool tiled, QOR_UINT32 *id, bool replacement) {
    const bool dmabuf = pParam != nullptr && pParam->bUseDmabuf;
    if (dmabuf)
        QOR_LOG_INFO(kTag, "DMABUF type=%d, size 0x%x bytes\n", static_cast<int>(bufferType), size);
    else
        QOR_LOG_INFO(kTag, "Buffer type=%d, size 0x%x bytes\n", static_cast<int>(bufferType), size);
    BufferInfo info;
    info.size = size;
    info.eType = bufferType;
    QOR_UINT32 bufferId = 0;
    // A replacement that fails leaves the capture as it was: only a buffer the outputs need has a cause to note.
    auto refused = [&] {
        if (!replacement)
            noteBufferFailure(bufferType, size);
    };
    if (dmabuf) {
        QOR_HANDLE handle = nullptr;
        if (DMABUF_Alloc(&handle, size) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "DMABUF allocation failed\n");
            refused();
            return 1;
        }
        int fd = -1;
        if (DMABUF_GetBufferFd(handle, &fd) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "DMABUF export failed\n");
            DMABUF_Free(handle);
            return 1;
        }
        // A replacement goes in through a separate camera call, because it is added while the
        // camera may be capturing, whereas the ordinary import serves the configuration of the
        // outputs.
        const QOR_RESULT imported =
            replacement
                ? pCamera->importReplacementBuffer(bufferType, static_cast<QOR_UINT32>(fd), size, tiled, &bufferId)
                : pCamera->importBuffer(bufferType, static_cast<QOR_UINT32>(fd), size, tiled, &bufferId);
        if (imported != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "DMABUF import to CI failed\n");
            // The cause is noted before the handle is freed: it is read from this thread's last
            // ioctl error, which a further device call could replace.
            refused();
            DMABUF_Free(handle);
            return 1;
        }
        QOR_LOG_INFO(kTag, "DMABUF handle=0x%lx fd=%d id=%d\n", reinterpret_cast<unsigned long>(handle), fd,
                     static_cast<int>(bufferId));
        info.fd = fd;
        info.hDmabuf = handle;
        // Mapping is optional and its failure is not an error: the buffer still serves the
        // capture, and pMapped stays null. Code that wants to read the pixels through it has to
        // test the pointer.
        if (pParam->bMapDmabuf) {
            void *mapped = SEAM_Mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            info.pMapped = mapped != MAP_FAILED ? mapped : nullptr;
        }
    } else {
        // A driver buffer keeps the defaults fd = -1 and a null handle. That null handle is how
        // releaseBufferMemory and replaceBuffer recognise it later.
        if (pCamera->allocateBuffer(bufferType, size, tiled, &bufferId) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Can not allocate buffer\n");
            refused();
            return 1;
        }
        QOR_LOG_INFO(kTag, "Buffer id=%d\n", static_cast<int>(bufferId));
    }
    // The id is optional and is written after success alone.
    if (id != nullptr)
        *id = bufferId;
    auto existing = buffers.find(bufferId);
    if (existing != buffers.end() && existing->second.pMapped != nullptr)
        SEAM_Munmap(existing->second.pMapped, existing->second.size);
    buffers[bufferId] = info;
    return 0;
}

void TestContext::noteBufferFailure(CI_BUFFTYPE bufferType, QOR_UINT32 size) {
    // The driver's reason: the ioctl that refused the buffer is this thread's last one.
    const int error = SEAM_IoctlError();
    // A type without a name gives a null pointer, which must not reach the %s of the message;
    // "unknown" takes its place. An error number of 0 likewise sends the user to the log instead
    // of printing a text for no error.
    const char *output = BufferTypeString(bufferType);
    const char *why = error != 0 ? std::strerror(error) : "the log says why";
    const char *how = error == EFBIG && SEAM_IsSimulated() ? " (the simulated device's memory is a file in memory, "
                                                             "which the file-size limit of the process caps)"
                                                           : "";
    noteFailure(false, "Cannot allocate a capture buffer of %u bytes for the %s output: %s%s.",
                static_cast<unsigned>(size), output != nullptr ? output : "unknown", why, how);
}

bool TestContext::allocateBuffers(const std::set<CI_BUFFTYPE> &types) {
    const CI_PIPELINE *ci =
        pCamera != nullptr && pCamera->getPipeline() != nullptr ? pCamera->getPipeline()->getCIPipeline() : nullptr;
    if (ci == nullptr) {
        QOR_LOG_ERROR(kTag, "No CI pipeline\n");
        return false;
    }
    // The number of buffers is set per context. Without a parameter set it is 0, in which case
    // nothing is allocated and the method still succeeds.
    const unsigned count = pParam != nullptr ? pParam->nBuffers[iContext] : 0;
    // The pipeline describes display and extraction with one pixel type. A Bayer type there means
    // the path is carrying an extraction, so its buffers are booked under that output.
    const CI_BUFFTYPE displayPath = ci->config.eDispType.eBuffer == TYPE_BAYER ? CI_TYPE_DATAEXT : CI_TYPE_DISPLAY;
    const std::pair<CI_BUFFTYPE, const PIXELTYPE *> outputs[] = {
        {CI_TYPE_ENCODER, &ci->config.eEncType},
        {displayPath, &ci->config.eDispType},
        {CI_TYPE_HDREXT, &ci->config.eHDRExtType},
        {CI_TYPE_RAW2D, &ci->config.eRaw2DExtraction},
    };
    // Each pass makes one buffer for every requested output, so 3 buffers for encoder and display
    // come out alternately, 6 in all. When one fails, those made so far stay recorded in
    // `buffers`.
    for (unsigned i = 0; i < count; i++) {
        for (const auto &o : outputs) {
            if (types.count(o.first) != 0 && allocAndImportBuffer(*o.second, o.first, false, nullptr) == 1)
                return false;
        }
    }
    return true;
}

namespace {

/** Whether the camera's buffer `id` is held by no frame (neither acquired nor waiting for capture). */
bool bufferAvailable(ISPC::Camera *camera, unsigned id) {
    // Without a pipeline, or when the driver cannot answer for this id, the buffer counts as
    // available. Otherwise it would be retired to wait for a frame that may not exist;
    // deregistration then reports what is wrong.
    CI_PIPELINE *ci =
        camera != nullptr && camera->getPipeline() != nullptr ? camera->getPipeline()->getCIPipeline() : nullptr;
    CI_BUFFER_INFO info = {};
    return ci == nullptr || CI_PipelineGetBufferInfo(ci, id, &info) != QOR_RES_OK || info.bAvailable != QOR_FALSE;
}

} // namespace

bool TestContext::freeBuffer(unsigned id) {
    auto it = buffers.find(id);
    if (it == buffers.end())
        return false;
    if (!bufferAvailable(pCamera, id)) {
        // A frame still shows it: the outputs change without it, and it goes once that frame is back.
        QOR_LOG_INFO(kTag, "Buffer id=%d retired until its frame is released\n", static_cast<int>(id));
        // The entry is copied before the erase, which destroys it. Returning true lets
        // configureOutput go on with the new set-up although the memory is still in use.
        retired[id] = it->second;
        buffers.erase(it);
        return true;
    }
    QOR_LOG_INFO(kTag, "Deregister buffer id=%d\n", static_cast<int>(id));
    // The camera gives the buffer up before its memory is released, so that the device has no
    // buffer registered whose memory is gone. If it refuses, the entry stays in the map and the
    // memory is kept.
    if (pCamera == nullptr || pCamera->deregisterBuffer(id) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to deregister buffer id=%d\n", static_cast<int>(id));
        return false;
    }
    BufferInfo &info = it->second;
    if (info.hDmabuf != nullptr)
        QOR_LOG_INFO(kTag, "Free DMABUF handle=0x%lx fd=%d id=%d\n", reinterpret_cast<unsigned long>(info.hDmabuf),
                     info.fd, static_cast<int>(id));
    if (!releaseBufferMemory(info)) {
        QOR_LOG_ERROR(kTag, "failed to free DMABUF id=%d\n", static_cast<int>(id));
        return false;
    }
    buffers.erase(it);
    return true;
}

void TestContext::freeRetiredBuffers() {
    for (auto it = retired.begin(); it != retired.end();) {
        // A buffer still held by a frame stays in the map and is looked at again on the next call.
        if (!bufferAvailable(pCamera, it->first)) {
            ++it;
            continue;
        }
        if (pCamera == nullptr || pCamera->deregisterBuffer(it->first) != QOR_RES_OK)
            QOR_LOG_ERROR(kTag, "failed to deregister buffer id=%d\n", static_cast<int>(it->first));
        else if (!releaseBufferMemory(it->second))
            QOR_LOG_ERROR(kTag, "failed to free DMABUF id=%d\n", static_cast<int>(it->first));
        // erase returns the following entry, because the iterator to the removed one is no longer
        // valid; the plain increment above is used for entries that stay.
        it = retired.erase(it);
    }
}

bool TestContext::releaseBufferMemory(BufferInfo &info) {
    if (info.hDmabuf == nullptr)
        return true; // a driver buffer goes with its deregistration
    // The mapping is removed first, with the size it was made with. Clearing the pointer at once
    // means that a repeated call, after the allocator refused the free below, does not unmap the
    // same range twice.
    if (info.pMapped != nullptr) {
        SEAM_Munmap(info.pMapped, info.size);
        info.pMapped = nullptr;
    }
    if (DMABUF_Free(info.hDmabuf) != QOR_RES_OK)
        return false;
    // With the handle cleared, a second call on the same record returns true at the top and frees
    // nothing again.
    info.hDmabuf = nullptr;
    info.fd = -1;
    return true;
}

bool TestContext::replaceBuffer(unsigned id, BufferInfo &taken) {
    auto it = buffers.find(id);
    // Driver buffers are turned away here: they have no dmabuf whose memory could be handed to the
    // caller.
    if (it == buffers.end() || it->second.hDmabuf == nullptr || pCamera == nullptr)
        return false;
    // The new buffer first: a camera that cannot have one keeps the buffer it has.
    const BufferInfo old = it->second;
    QOR_UINT32 fresh = 0;
    // For a while the camera has both buffers. The stored size was rounded to pages when the old
    // buffer was made and came from a 32-bit value, so the cast loses nothing.
    if (createBuffer(old.eType, static_cast<QOR_UINT32>(old.size), false, &fresh, true) != 0)
        return false;
    // If the camera will not let the old buffer go, the new one is freed again and the old entry
    // stays in the map.
    if (pCamera->deregisterBuffer(id) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to deregister buffer id=%d\n", static_cast<int>(id));
        freeBuffer(fresh);
        return false;
    }
    QOR_LOG_INFO(kTag, "Buffer id=%d taken out of capture (fd=%d), buffer id=%d in its place\n", static_cast<int>(id),
                 old.fd, static_cast<int>(fresh));
    // Ownership moves with this copy. Erasing the entry releases nothing, as BufferInfo is a plain
    // record without a destructor, so from here on the caller's record is the one that leads to
    // the descriptor, handle and mapping.
    taken = old;
    buffers.erase(id);
    return true;
}

bool TestContext::freeBuffers(const std::set<CI_BUFFTYPE> &types) {
    // The ids are collected first because freeBuffer erases from `buffers`, which would invalidate
    // the iterator of a loop running over the map.
    std::list<unsigned> ids;
    for (const auto &b : buffers) {
        if (types.count(b.second.eType) != 0)
            ids.push_back(b.first);
    }
    // freeBuffer stands on the left of the && in the loop, so it is called for every id even after
    // one has failed; the result is false if at least one failed. A retired buffer counts as
    // freed.
    bool ok = true;
    for (unsigned id : ids)
        ok = freeBuffer(id) && ok;
    return ok;
}

bool TestContext::getBufferInfo(const int &id, BufferInfo &info) const {
    // A negative id is refused before the cast, which would turn -1 into the largest unsigned
    // value.
    if (id < 0)
        return false;
    auto it = buffers.find(static_cast<unsigned>(id));
    if (it == buffers.end())
        return false;
    // The caller gets a copy of the record, while the memory behind it still belongs to the
    // context. A retired buffer is not found here.
    info = it->second;
    return true;
}

// Gives the bounds of the whole frame, without the crop of a configured output; the cropped bounds
// come from configureOutput. Without a pipeline all four values are 0.
BufferFrameBounds TestContext::getBounds() const {
    BufferFrameBounds b = {0, 0, 0, 0};
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr)
        return b;
    const ISPC::Global_Setup g = pCamera->getPipeline()->getGlobalSetup();
    b.x = static_cast<QOR_INT32>(g.ui32FrameBoundX);
    b.y = static_cast<QOR_INT32>(g.ui32FrameBoundY);
    b.width = g.ui32FrameBoundWidth;
    b.height = g.ui32FrameBoundHeight;
    return b;
}

// Zero means that no camera is configured; otherwise this is the image width that configureOutput
// takes as the upper limit of a request.
unsigned TestContext::getMaxImageWidth() const {
    return isCameraConfigured() ? pCamera->getPipeline()->getGlobalSetup().ui32ImageWidth : 0;
}

unsigned TestContext::getMaxImageHeight() const {
    return isCameraConfigured() ? pCamera->getPipeline()->getGlobalSetup().ui32ImageHeight : 0;
}
