// Saving what a capture context's camera captured: one frame of one output on request, and the per-shot recording
// mode (writers per output, raw buffers without their stride padding, defect maps and encoder statistics).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ispc/ModuleDPF.h"
#include "ispc/ModuleOUT.h"
#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"
#include "testcontext.h"

namespace {

constexpr const char *kTag = "norvalib";

// SaveTypeFromString casts an index into this table to SaveType and SaveTypeString indexes it with
// the enum value, so the order here must match the enum. A name inserted in the middle would shift
// the type of those after it.
const char *const kSaveTypeNames[] = {"Bayer", "Bayer_TIFF", "Display", "RGB_EXT", "RGB_INS", "YUV", "Bytes"};

/* File numbers of the per-shot mode, shared by every context of the process. */
std::atomic<unsigned> g_rawSaves{0};
// Counted apart from the raw saves, so the numbers in defect map and ENS names need not match
// those of the raw files of the same shot.
std::atomic<unsigned> g_dpfSaves{0};
std::atomic<unsigned> g_ensSaves{0};

/** Bytes per line of a raw buffer: its stride when tiled, else whole packed groups of the format. */
unsigned lineBytesOf(const ISPC::Buffer &b, bool tiled, bool bayer, MOSAICType mosaic) {
    // Tiled data is kept whole, padding included, so the line length is the stride itself.
    if (tiled)
        return b.stride;
    PIXELTYPE type = {};
    const QOR_RESULT ret =
        bayer ? PixelTransformBayer(&type, b.pxlFormat, mosaic) : PixelTransformRGB(&type, b.pxlFormat);
    // Zero marks a format that cannot be measured, and saveRawBuffer refuses it. The check also
    // keeps the division below from dividing by zero.
    if (ret != QOR_RES_OK || type.ui8PackedElements == 0)
        return 0;
    // Rounds up to whole groups. With 4 elements in 5 bytes, a width of 10 gives (10 + 3) / 4 = 3
    // groups, so 15 bytes.
    return (b.width + type.ui8PackedElements - 1u) / type.ui8PackedElements * type.ui8PackedStride;
}

// Puts into the name what a reader needs to interpret headerless data. Prefix "display", context
// 0, counter 3, a linear 1920x1080 buffer and 5760 bytes per line give
// "display0_3_1920x1080_str5760_", followed by the format text and the extension.
std::string rawName(const char *prefix, int context, unsigned counter, const ISPC::Buffer &b, unsigned tiledScheme,
                    unsigned lineBytes, const char *extension) {
    std::ostringstream s;
    s << prefix << context << "_" << counter << "_" << b.width << "x" << b.height;
    if (b.isTiled)
        s << "_tiled" << tiledScheme;
    const char *format = FormatString(b.pxlFormat);
    // The "_str" number is the count of bytes written per line, which can be smaller than the
    // buffer's stride. A null format becomes empty text because streaming a null char pointer is
    // undefined.
    s << "_str" << lineBytes << "_" << (format != nullptr ? format : "") << extension;
    return s.str();
}

} // namespace

// The match is exact and case-sensitive. On false, type keeps the value the caller gave it.
bool SaveTypeFromString(const std::string &name, ISPC::Save::SaveType &type) {
    for (unsigned i = 0; i < sizeof(kSaveTypeNames) / sizeof(kSaveTypeNames[0]); i++) {
        if (name == kSaveTypeNames[i]) {
            type = static_cast<ISPC::Save::SaveType>(i);
            return true;
        }
    }
    return false;
}

// Gives null for a value outside the table, so callers must replace it before passing it to a %s.
const char *SaveTypeString(ISPC::Save::SaveType type) {
    const int i = static_cast<int>(type);
    if (i < 0 || i >= static_cast<int>(sizeof(kSaveTypeNames) / sizeof(kSaveTypeNames[0])))
        return nullptr;
    return kSaveTypeNames[i];
}

// Writes height lines of lineBytes each, stepping through memory by the stride and so dropping the
// padding. Stride 64, lineBytes 50 and height 2 read from offsets 0 and 64 and give a 100 byte
// file. Returns 0 on success and 1 on failure.
int saveRawBuffer(const ISPC::Buffer &buffer, unsigned lineBytes, const std::string &filename) {
    // A line longer than the stride would run into the next one, and on the last line could pass
    // the end of the buffer. Null data is refused here too, under the same message.
    if (lineBytes == 0 || lineBytes > buffer.stride || buffer.data == nullptr) {
        QOR_LOG_ERROR(kTag, "given stride %u is bigger than the buffer's stride (%d) or is 0\n", lineBytes,
                      static_cast<int>(buffer.stride));
        return 1;
    }
    std::FILE *f = QOR_CreateFile(filename.c_str(), "wb");
    if (f == nullptr) {
        QOR_LOG_ERROR(kTag, "cannot create '%s': %s\n", filename.c_str(), QOR_FileErrorText(errno));
        return 1;
    }
    const QOR_UINT8 *first = buffer.firstData();
    for (unsigned line = 0; line < buffer.height; line++) {
        // The cast makes the offset a size_t product, so a large buffer does not wrap in 32-bit
        // arithmetic where size_t is wider.
        if (std::fwrite(first + static_cast<size_t>(line) * buffer.stride, 1, lineBytes, f) != lineBytes) {
            // Logging may change errno, so it is kept here and put back before the file is closed.
            const int err = errno;
            QOR_LOG_ERROR(kTag, "failed to save %u bytes for line %d/%d of '%s': %s\n", lineBytes,
                          static_cast<int>(line + 1), static_cast<int>(buffer.height), filename.c_str(),
                          std::strerror(err));
            errno = err;
            QOR_CloseCreatedFile(f, filename.c_str(), 1); // an earlier file stays as it was
            return 1;
        }
    }
    // The last lines may still be buffered: a flush or close that fails loses them, and the earlier file stays.
    if (QOR_CloseCreatedFile(f, filename.c_str(), 0) != 0) {
        // Only this message is skipped when QOR_WritingStopped accepts the error; the result is
        // still 1, so saveRaw logs its own failure.
        if (!QOR_WritingStopped(errno))
            QOR_LOG_ERROR(kTag, "cannot write '%s': %s\n", filename.c_str(), QOR_FileErrorText(errno));
        return 1;
    }
    return 0;
}

bool TestContext::saveImage(const ISPC::Shot &shot, const std::string &filename, ISPC::Save::SaveType type) {
    const ISPC::Buffer *needed = nullptr;
    if (type == ISPC::Save::YUV)
        needed = &shot.YUV;
    else if (type == ISPC::Save::Display)
        needed = &shot.DISPLAY;
    else if (type == ISPC::Save::Bayer)
        needed = &shot.BAYER;
    // Only YUV, Display and Bayer are checked for data beforehand; other types rely on the result
    // of ISPC::Save::Single.
    if (needed != nullptr && needed->data == nullptr) {
        const char *name = SaveTypeString(type);
        QOR_LOG_ERROR(kTag, "Buffer for %s is empty\n", name != nullptr ? name : "");
        return false;
    }
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to save image to '%s'\n", filename.c_str());
        return false;
    }
    const char *name = SaveTypeString(type);
    QOR_LOG_INFO(kTag, "Save type is %s\n", name != nullptr ? name : "");
    if (ISPC::Save::Single(*pCamera->getPipeline(), shot, type, filename) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to save image to '%s'\n", filename.c_str());
        return false;
    }
    QOR_LOG_INFO(kTag, "Image was saved into '%s'\n", filename.c_str());
    return true;
}

// Opens one writer per enabled output, which handleShot then feeds with each shot. Returns 0 when
// all opened or writing is turned off, and 1 at the first failure, with the writers opened before
// it left in their fields.
int TestContext::configureSaves() {
    if (pParam == nullptr || pParam->bNoWrite)
        return 0;
    const ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (out == nullptr)
        return 1;
    const ISPC::Pipeline &pipeline = *pCamera->getPipeline();
    const CI_HWINFO &hw = pCamera->hwInfo;
    const int ctx = static_cast<int>(pCamera->getContextNumber());
    // The format must hold exactly one %d, filled with the camera's context number: for context 1,
    // "display%d.nrv" becomes "display1.nrv".
    auto numbered = [ctx](const char *format) {
        char name[64];
        std::snprintf(name, sizeof(name), format, ctx);
        return std::string(name);
    };
    // The field is set before the open is tried, so after a failure it holds an unopened writer,
    // which handleShot passes over through isOpened().
    auto open = [&](ISPC::Save *&field, ISPC::Save::SaveType type, const std::string &filename) {
        field = new ISPC::Save();
        if (field->open(type, pipeline, filename) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to open output file '%s'\n", filename.c_str());
            return false;
        }
        return true;
    };
    // Display and data extraction share pDisplaySave, and display wins when both are configured.
    if (out->displayType != PXL_NONE) {
        if (!open(pDisplaySave, ISPC::Save::Display, numbered("display%d.nrv")))
            return 1;
    } else if (out->dataExtractionType != PXL_NONE && out->dataExtractionPoint != CI_INOUT_NONE) {
        if (!open(pDisplaySave, ISPC::Save::Bayer, numbered("dataExtraction%d.nrv")))
            return 1;
    }
    // The && opens the file only when the output is enabled, so the return is reached only by a
    // failed open.
    if (out->encoderType != PXL_NONE && !open(pEncoderSave, ISPC::Save::YUV, ISPC::Save::getEncoderFilename(pipeline)))
        return 1;
    // A format alone is not enough for the extraction outputs: the hardware must also report the
    // feature.
    if ((hw.eFunctionalities & CI_INFO_SUPPORTED_HDR_EXT) != 0 && out->hdrExtractionType != PXL_NONE &&
        !open(pHDRExtSave, ISPC::Save::RGB_EXT, numbered("hdrExtraction%d.nrv")))
        return 1;
    if ((hw.eFunctionalities & CI_INFO_SUPPORTED_RAW2D_EXT) != 0 && out->raw2DExtractionType != PXL_NONE &&
        !open(pRaw2DSave, ISPC::Save::Bayer_TIFF, numbered("raw2DExtraction%d.nrv")))
        return 1;
    if (pParam->bSaveStats[iContext] && !open(pStatsSave, ISPC::Save::Bytes, numbered("ctx_%d_stats.dat")))
        return 1;
    return 0;
}

// Failures are logged and not returned, so one failing output does not keep the others from being
// saved.
void TestContext::handleShot(const ISPC::Shot &shot, const ISPC::Camera &camera) {
    (void)camera;
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr || pParam == nullptr)
        return;
    if (pParam->bSaveRaw[iContext])
        saveRaw(shot);
    const struct {
        ISPC::Save *writer;
        const char *failure;
    } writers[] = {
        {pDisplaySave, "failed to save display/data extraction output to disk...\n"},
        {pEncoderSave, "failed to save encoder output to disk...\n"},
        {pHDRExtSave, "failed to save HDR Extraction output to disk...\n"},
        {pRaw2DSave, "failed to save Raw2D Extraction output to disk...\n"},
    };
    for (const auto &w : writers) {
        // Writers stay null for outputs that were not configured.
        if (w.writer != nullptr && w.writer->isOpened() && w.writer->save(shot) != QOR_RES_OK)
            QOR_LOG_ERROR(kTag, "%s", w.failure);
    }
    if (pStatsSave != nullptr && pStatsSave->isOpened() && pStatsSave->saveStats(shot) != QOR_RES_OK)
        QOR_LOG_ERROR(kTag, "failed to save statistics output to disk...\n");

    const ISPC::Pipeline &pipeline = *pCamera->getPipeline();
    const ISPC::ModuleDPF *dpf = module<ISPC::ModuleDPF>();
    char name[96];
    if (dpf != nullptr && dpf->bWrite) {
        // Context 0, third map, 15 corrections gives "ctx0-2-dpf_write_15.dat". The number is used
        // up even if the save fails.
        std::snprintf(name, sizeof(name), "ctx%d-%u-dpf_write_%u.dat", iContext, g_dpfSaves++,
                      shot.metadata.defectiveStats.ui32NOutCorrection);
        if (ISPC::Save::SingleDPF(pipeline, shot, name) != QOR_RES_OK)
            QOR_LOG_ERROR(kTag, "failed to save DPF write map.\n");
    }
    if (shot.ENS.size != 0) {
        // The name carries the entry count: 4096 bytes in elements of 16 give 256. An element size
        // of 0 gives 0 instead of a division by zero.
        const unsigned entries = shot.ENS.elementSize != 0 ? shot.ENS.size / shot.ENS.elementSize : 0;
        std::snprintf(name, sizeof(name), "ctx%d-%u-ens_%u.dat", iContext, g_ensSaves++, entries);
        if (ISPC::Save::SingleENS(pipeline, shot, name) != QOR_RES_OK)
            QOR_LOG_ERROR(kTag, "failed to save ENS output.\n");
    }
    // An erroneous frame has already been saved by now; the flag only adds a warning.
    if (shot.bFrameError)
        QOR_LOG_WARNING(kTag, "frame is erroneous!\n");
    if (shot.iMissedFrames != 0)
        QOR_LOG_WARNING(kTag, "missed %d frames!\n", shot.iMissedFrames);
}

void TestContext::saveRaw(const ISPC::Shot &shot) {
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr)
        return;
    const unsigned scheme = pCamera->hwInfo.uiTiledScheme;
    const MOSAICType mosaic = pCamera->getPipeline()->getGlobalSetup().eSensor_bayer_format;
    // Read once so that all raw files of this shot carry the same number. The context number in
    // the name keeps files of different contexts apart.
    const unsigned counter = g_rawSaves;
    // The failure text is used as a format string and must contain one %s for the file name.
    auto write = [&](const ISPC::Buffer &b, const char *prefix, const char *extension, bool bayer, bool strideIfTiled,
                     const char *failure) {
        const unsigned lineBytes = lineBytesOf(b, strideIfTiled && b.isTiled, bayer, mosaic);
        const std::string file = rawName(prefix, iContext, counter, b, scheme, lineBytes, extension);
        if (saveRawBuffer(b, lineBytes, file) != 0)
            QOR_LOG_ERROR(kTag, failure, file.c_str());
    };
    // Linear YUV is not written here. As only tiled YUV gets through, lineBytesOf returns its
    // stride and never looks the format up as RGB.
    if (shot.YUV.data != nullptr && shot.YUV.isTiled)
        write(shot.YUV, "encoder", ".yuv", false, true, "failed to open raw (tiled) YUV file: %s\n");
    // Bayer data takes precedence, so the display buffer is written only when there is none.
    if (shot.BAYER.data != nullptr)
        write(shot.BAYER, "dataExtraction", ".rggb", true, true, "failed to open raw DE file: %s\n");
    else if (shot.DISPLAY.data != nullptr)
        write(shot.DISPLAY, "display", ".rgb", false, true, "failed to open raw RGB file: %s\n");
    if (shot.HDREXT.data != nullptr)
        write(shot.HDREXT, "hdrExtraction", ".rgb", false, true, "failed to open raw HDR Extraction file: %s\n");
    // Passing false for strideIfTiled makes the line length come from the packed Bayer format in
    // every case.
    if (shot.RAW2DEXT.data != nullptr)
        write(shot.RAW2DEXT, "raw2dExtraction", ".tiff", true, false, "failed to open raw Raw2D file: %s\n");
    // Advances once per call, after the last file, even if nothing was written.
    g_rawSaves++;
}
