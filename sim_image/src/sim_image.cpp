/*
 * Moves Bayer and RGB frames between NRV files and interleaved memory, through a CImageNrv that
 * holds one plane per colour channel. Reading runs init, load, convertFrame as often as needed,
 * then close: load takes geometry and buffer size from frame 0, and each conversion overwrites
 * that one buffer. Writing runs init, caller fills info, create, open, then addFrame and write for
 * each frame, then close, with SimImageOut_clean to release whatever is left. The caller's struct
 * holds all state between calls, and its null or set pointers tell each function which steps were
 * done. Two tables translate between Bayer sample order and channel order, one per direction.
 */
#include "sim_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"

namespace {
constexpr const char *kTag = "SimImage";

/* Which channel feeds each sample of a 2x2 cell (top-left, top-right, bottom-left, bottom-right). */
struct BayerPlacement {
    SUBS_xxx mode;
    sSimImageColourModel model;
    int cell[4];
};
// cell is indexed by position and gives a channel number. For GRBG, {1, 0, 3, 2} puts channel 1
// top-left, channel 0 (red) top-right, channel 3 (blue) bottom-left and channel 2 bottom-right.
const BayerPlacement kPlacements[] = {
    {SUBS_RGGB, SimImage_RGGB, {0, 1, 2, 3}},
    {SUBS_GRBG, SimImage_GRBG, {1, 0, 3, 2}},
    {SUBS_GBRG, SimImage_GBRG, {2, 3, 0, 1}},
    {SUBS_BGGR, SimImage_BGGR, {3, 2, 1, 0}},
};

// Searches the table first. A mode missing from it yields the RGGB row when it lies above
// SUBS_BGGR and nullptr otherwise, so callers must test the result before using it.
const BayerPlacement *PlacementOfMode(SUBS_xxx mode) {
    for (const auto &p : kPlacements)
        if (p.mode == mode)
            return &p;
    return mode > SUBS_BGGR ? &kPlacements[0] : nullptr;
}

/* Channel pairs exchanged after a frame is copied in, so that channel 0 always ends with R (or blue, for RGB). */
struct SwapRule {
    sSimImageColourModel model;
    // Only the first nPairs entries are used; the {0, 0} pairs of RGGB are padding.
    int pairs[2][2];
    int nPairs;
};
const SwapRule kSwaps[] = {
    {SimImage_RGGB, {{0, 0}, {0, 0}}, 0},
    {SimImage_GRBG, {{0, 1}, {2, 3}}, 2},
    {SimImage_GBRG, {{0, 2}, {1, 3}}, 2},
    {SimImage_BGGR, {{0, 3}, {1, 2}}, 2},
};

// A range test on the enum: it holds only while the four Bayer models stay contiguous, with RGGB
// first and BGGR last. SimImageOut_create also subtracts SimImage_RGGB to index a table, so the
// order between them matters too.
bool IsBayerModel(sSimImageColourModel m) { return m >= SimImage_RGGB && m <= SimImage_BGGR; }

bool IsRgbModel(sSimImageColourModel m) { return m >= SimImage_RGB24 && m <= SimImage_RGB64; }

/* Bounded writer of the reader's buffer: never writes past it, counts what would have been written. */
struct BufferFill {
    // Borrowed from sSimImageIn; this struct neither allocates nor frees it.
    QOR_UINT16 *buf;
    QOR_SIZE capacity; /* samples */
    QOR_SIZE pos;
    void put(PIXEL v) {
        if (pos < capacity)
            buf[pos] = static_cast<QOR_UINT16>(v);
        // Advances even when the sample was dropped, so that the final pos differs from capacity
        // for a frame that is too large as well as for one that is too small.
        // SimImageIn_convertFrame depends on this to detect both.
        ++pos;
    }
};

/** A save step that failed: the step and its message, then the file and the system's reason when there is one. */
void LogSaveFailure(const char *step, const char *msg, const std::string &path, int err) {
    // Callers set errno to 0 just before each save step and pass it here, so zero means the step
    // failed without a system error, and a value left by an earlier call is not reported.
    if (err != 0)
        QOR_LOG_ERROR(kTag, "%s %s: %s: %s\n", step, msg, path.c_str(), QOR_FileErrorText(err));
    else
        QOR_LOG_ERROR(kTag, "%s %s: %s\n", step, msg, path.c_str());
}

/** The file of an NRV save context. */
std::string SavePath(void *ctx) { return ctx ? static_cast<NRVSAVECONTEXT *>(ctx)->path : std::string(); }

} // namespace

/* ---------------------------------------------------------------- segment compatibility */

bool operator!=(CMetaData &a, CMetaData &b) {
    static const char *const kSame[] = {"WIDTH", "HEIGHT", "COLOUR_FORMAT"};
    for (const char *name : kSame)
        if (a.GetMetaInt(name) != b.GetMetaInt(name))
            return true;
    // Reading the format from a alone is enough, as the loop above has already compared
    // COLOUR_FORMAT. The prefix sets how many channels are compared below: 4 for RGGB, 3 for RGB.
    // "RGGB" does not match the "RGB" prefix, since its third letter is G.
    const char *cf = a.GetMetaStr("COLOUR_FORMAT", nullptr);
    int n = 0;
    if (cf && std::strncmp(cf, "RGGB", 4) == 0)
        n = 4;
    else if (cf && std::strncmp(cf, "RGB", 3) == 0)
        n = 3;
    if (n == 0)
        return true;
    static const char *const kPerChannel[] = {"SUBSAMPLING_HOR", "SUBSAMPLING_VER", "PHASE_OFFSET_HOR",
                                              "PHASE_OFFSET_VER"};
    for (int i = 0; i < n; ++i) {
        for (const char *name : kPerChannel)
            if (a.GetMetaDouble(name, 1.0, i, false) != b.GetMetaDouble(name, 1.0, i, false))
                return true;
        if (a.GetMetaInt("BITDEPTH", 8, i, false) != b.GetMetaInt("BITDEPTH", 8, i, false))
            return true;
    }
    return false;
}

// Compares the metadata of each later segment with that of frame 0. Returns QOR_RES_NOT_SUPPORTED
// at the first difference and QOR_RES_FAILED when metadata cannot be found; a file with one
// segment passes once frame 0 has metadata.
QOR_RESULT checkMutiSegments(CImageNrv &image) {
    CMetaData *ref = image.GetMetaForFrame(0);
    if (!ref) {
        QOR_LOG_ERROR(kTag, "could not load meta data for frame %d segment %d\n", 0, 0);
        return QOR_RES_FAILED;
    }
    /* The segments are walked once, so that a file of many segments costs time in proportion to them. */
    const QOR_INT64 total = image.GetNFrames();
    // Starts with the frames of the first segment, which is the reference and is not compared with
    // itself. The walk ends once counted reaches total, so empty segments at the end are not
    // visited. With 2, 0 and 3 frames, the second segment is judged by the third one's metadata,
    // then the third by its own, and counted goes 2, 2, 5.
    QOR_INT64 counted = image.pSegInfo ? image.pSegInfo->Nframes : 0;
    QOR_INT32 i = 1;
    for (NRVSEGMENTINFO *seg = image.pSegInfo ? image.pSegInfo->next : nullptr; seg && counted < total;
         seg = seg->next, ++i) {
        /* The description of the segment's first frame: a segment without frames defers to the next one. */
        NRVSEGMENTINFO *holder = seg;
        while (holder && holder->Nframes == 0)
            holder = holder->next;
        if (!holder) {
            QOR_LOG_ERROR(kTag, "could not load meta data for frame %d segment %d\n", static_cast<int>(counted), i);
            return QOR_RES_FAILED;
        }
        if (holder->meta != *ref)
            return QOR_RES_NOT_SUPPORTED;
        counted += seg->Nframes;
    }
    return QOR_RES_OK;
}

/* ---------------------------------------------------------------- reader */

QOR_RESULT SimImageIn_init(sSimImageIn *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    std::memset(pImage, 0, sizeof(*pImage));
    return QOR_RES_OK;
}

QOR_RESULT SimImageIn_loadNRV(sSimImageIn *pImage, const char *pszFilename) {
    return SimImageIn_loadNRVReason(pImage, pszFilename, nullptr);
}

// Opens the file, loads frame 0 to learn the geometry, fills info and allocates the conversion
// buffer; no samples are converted yet. When pReason is given it is reset to null first, and it
// stays null for bad parameters, an already open image or a failed allocation of the CImageNrv, so
// a caller must handle a failure without a reason.
QOR_RESULT SimImageIn_loadNRVReason(sSimImageIn *pImage, const char *pszFilename, const char **pReason) {
    const char *reasonStore = nullptr;
    // Binds to the caller's pointer or to a local one, so the code below can assign reason without
    // testing pReason each time.
    const char *&reason = pReason != nullptr ? *pReason : reasonStore;
    reason = nullptr;
    if (!pImage || !pszFilename)
        return QOR_RES_INVALID_PARAM;
    if (pImage->loadFromNRV || pImage->pBuffer) {
        QOR_LOG_ERROR(kTag, "object already has open image - close before opening again\n");
        return QOR_RES_ALREADY;
    }
    CImageNrv *nrv = new (std::nothrow) CImageNrv;
    if (!nrv)
        return QOR_RES_NO_MEMORY;
    QOR_RESULT ret = QOR_RES_OK;
    const char *msg = nrv->LoadFileHeader(pszFilename, nullptr);
    if (msg) {
        QOR_LOG_ERROR(kTag, "failed to load NRV header from '%s': %s\n", pszFilename, msg);
        reason = msg;
        delete nrv;
        return QOR_RES_FAILED;
    }
    // The total over all segments, cut back to the first segment's count when the segments differ.
    // SimImageIn_convertFrame checks its index against this value, which keeps it out of segments
    // whose layout may not fit the buffer.
    pImage->nFrames = static_cast<QOR_UINT32>(nrv->GetNFrames());
    if (nrv->GetNSegments() > 1 && checkMutiSegments(*nrv) != QOR_RES_OK) {
        QOR_LOG_WARNING(kTag, "incompatible multi-segment image: load only from 1st segment\n");
        pImage->nFrames = static_cast<QOR_UINT32>(nrv->GetNFrames(0, nullptr));
    }
    // Runs once; each break leads to the shared cleanup below, which deletes nrv. If the failure
    // comes after the allocation, pBuffer stays with pImage until SimImageIn_close frees it, and a
    // new load before that returns QOR_RES_ALREADY.
    do {
        msg = nrv->LoadFileData(0);
        if (msg) {
            QOR_LOG_ERROR(kTag, "failed to load NRV data from '%s'-frame %d: %s\n", pszFilename, 0, msg);
            reason = msg;
            ret = QOR_RES_FAILED;
            break;
        }
        if (!nrv->GetMetaForFrame(0)) {
            QOR_LOG_ERROR(kTag, "could not load meta data for frame %d in file '%s'\n", 0, pszFilename);
            reason = "No meta data for its first frame";
            ret = QOR_RES_FAILED;
            break;
        }
        if (nrv->colorModel != CM_RGB && nrv->colorModel != CM_RGGB) {
            // A fixed diagnostic on standard error, not a log line: callers read it there.
            std::fprintf(stderr, "can only load Bayer NRV, RGB or RGBA files\n");
            reason = "Its colour model is neither Bayer nor RGB";
            ret = QOR_RES_NOT_SUPPORTED;
            break;
        }
        /* The plane size comes from the planes as loaded: a raw "SUBSAMPLING_HOR" could be 0, or describe
         * planes that the colour model does not have, and the buffer must fit what a conversion writes. */
        const QOR_INT32 planeW = nrv->chnl[0].chnlWidth;
        const QOR_INT32 planeH = nrv->chnl[0].chnlHeight;
        pImage->info.ui8BitDepth = nrv->chnl[0].bitDepth;
        const QOR_INT32 n = nrv->GetNColChannels();
        for (QOR_INT32 c = 1; c < n && ret == QOR_RES_OK; ++c)
            if (nrv->chnl[c].bitDepth != nrv->chnl[0].bitDepth) {
                QOR_LOG_ERROR(kTag, "can only load NRV files with same bit depth for all channels\n");
                reason = "Its channels differ in bit depth";
                ret = QOR_RES_NOT_SUPPORTED;
            }
        if (ret)
            break;
        // Eight bytes per plane column: four 16-bit samples, either one RGB64 pixel or one 2x2
        // Bayer cell. For Bayer a stride therefore spans two image lines. A 1920x1080 Bayer image
        // has 960x540 planes, a stride of 7680 and a buffer of 540 * 7680 = 4147200 bytes, which
        // is 1920 * 1080 * 2.
        pImage->info.stride = static_cast<QOR_SIZE>(planeW) * 8;
        pImage->pBuffer = static_cast<QOR_UINT16 *>(std::malloc(static_cast<QOR_SIZE>(planeH) * pImage->info.stride));
        if (!pImage->pBuffer) {
            QOR_LOG_ERROR(kTag, "failed to allocate internal buffer\n");
            reason = "Out of memory";
            ret = QOR_RES_NO_MEMORY;
            break;
        }
        if (nrv->colorModel == CM_RGGB) {
            // The lower bound turns away modes that come before SUBS_RGGB ahead of the lookup.
            const BayerPlacement *pl = nrv->subsMode >= SUBS_RGGB ? PlacementOfMode(nrv->subsMode) : nullptr;
            if (!pl) {
                QOR_LOG_ERROR(kTag, "Mode not supported!\n");
                reason = "Its Bayer order is not supported";
                ret = QOR_RES_NOT_SUPPORTED;
                break;
            }
            pImage->info.eColourModel = pl->model;
            // Each plane holds one sample per 2x2 cell, so the image is twice the plane in both
            // directions.
            pImage->info.ui32Width = static_cast<QOR_UINT32>(planeW) * 2;
            pImage->info.ui32Height = static_cast<QOR_UINT32>(planeH) * 2;
            pImage->info.isBGR = 0;
        } else {
            pImage->info.eColourModel = SimImage_RGB64;
            // Channels are written out in the order 0, 1, 2, and channel 0 is blue.
            pImage->info.isBGR = 1;
            pImage->info.ui32Width = static_cast<QOR_UINT32>(planeW);
            pImage->info.ui32Height = static_cast<QOR_UINT32>(planeH);
        }
    } while (false);
    if (ret != QOR_RES_OK) {
        delete nrv;
        return ret;
    }
    // Ownership passes to pImage here, on success only; SimImageIn_close deletes it.
    pImage->loadFromNRV = nrv;
    return QOR_RES_OK;
}

// Loads the frame's planes and interleaves them into pBuffer as 16-bit samples, replacing the
// previous frame. Sizes come from info, set by the load from frame 0, while the planes belong to
// the requested frame, so the number of bytes produced is compared with the buffer at the end. On
// that failure the buffer has already been partly or wholly overwritten.
QOR_RESULT SimImageIn_convertFrame(sSimImageIn *pImage, QOR_INT32 i32frameIndex) {
    if (!pImage || i32frameIndex < 0)
        return QOR_RES_INVALID_PARAM;
    if (!pImage->loadFromNRV || !pImage->pBuffer) {
        QOR_LOG_ERROR(kTag, "file should be open before converting frame\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (static_cast<QOR_UINT32>(i32frameIndex) >= pImage->nFrames) {
        QOR_LOG_ERROR(kTag, "file only has %u frame(s), cannot convert frame %d\n", pImage->nFrames, i32frameIndex);
        return QOR_RES_INVALID_PARAM;
    }
    CImageNrv *nrv = pImage->loadFromNRV;
    const char *msg = nrv->LoadFileData(i32frameIndex);
    if (msg) {
        QOR_LOG_ERROR(kTag, "failed to load NRV data from frame %d: %s\n", i32frameIndex, msg);
        return QOR_RES_FAILED;
    }
    const bool bayer = IsBayerModel(pImage->info.eColourModel);
    // Halved for Bayer because ui32Height counts image lines while a stride covers two of them.
    // The result equals the size allocated by the load.
    const QOR_SIZE bufBytes = pImage->info.stride * pImage->info.ui32Height / (bayer ? 2 : 1);
    BufferFill out{pImage->pBuffer, bufBytes / sizeof(QOR_UINT16), 0};
    const char *func;
    if (nrv->colorModel == CM_RGGB) {
        func = "SimImageIn_ConvertBayer";
        const BayerPlacement *pl = PlacementOfMode(nrv->subsMode);
        if (!pl)
            return QOR_RES_NOT_SUPPORTED;
        // Resolves the four cell positions to planes once per frame. Each plane row r then gives
        // two image lines: t0 and t1 alternating, followed by b0 and b1 alternating. For GRBG the
        // upper line reads channels 1, 0, 1, 0 and the lower one 3, 2, 3, 2.
        const COLCHANNEL *t0 = &nrv->chnl[pl->cell[0]], *t1 = &nrv->chnl[pl->cell[1]];
        const COLCHANNEL *b0 = &nrv->chnl[pl->cell[2]], *b1 = &nrv->chnl[pl->cell[3]];
        for (QOR_INT32 r = 0; r < t0->chnlHeight; ++r) {
            for (QOR_INT32 k = 0; k < t0->chnlWidth; ++k) {
                const QOR_INT64 i = static_cast<QOR_INT64>(r) * t0->chnlWidth + k;
                out.put(t0->data[i]);
                out.put(t1->data[i]);
            }
            for (QOR_INT32 k = 0; k < b0->chnlWidth; ++k) {
                const QOR_INT64 i = static_cast<QOR_INT64>(r) * b0->chnlWidth + k;
                out.put(b0->data[i]);
                out.put(b1->data[i]);
            }
        }
    } else if (nrv->colorModel == CM_RGB) {
        func = "SimImageIn_ConvertRGB";
        const QOR_INT64 n = CImageBase::PlaneSamples(nrv->chnl[0].chnlWidth, nrv->chnl[0].chnlHeight);
        for (QOR_INT64 i = 0; i < n; ++i) {
            out.put(nrv->chnl[0].data[i]);
            out.put(nrv->chnl[1].data[i]);
            out.put(nrv->chnl[2].data[i]);
            // Fills the fourth 16-bit sample of an RGB64 pixel, keeping pixels 8 bytes apart as
            // the stride assumes.
            out.put(0);
        }
    } else {
        return QOR_RES_NOT_SUPPORTED;
    }
    const QOR_SIZE written = out.pos * sizeof(QOR_UINT16);
    if (written != bufBytes) {
        LOG_Error(func, __LINE__, kTag, "last offset = %zu in %zuB allocated\n", written, bufBytes);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Works after a failed load and may be repeated, since deleting or freeing null does nothing and
// the struct is zeroed at the end. That zeroing is also what allows the next load.
QOR_RESULT SimImageIn_close(sSimImageIn *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    delete pImage->loadFromNRV;
    std::free(pImage->pBuffer);
    std::memset(pImage, 0, sizeof(*pImage));
    return QOR_RES_OK;
}

// Reports segment and frame counts without keeping the file open. Both outputs are optional and
// are written even when the segments turn out incompatible, but not when the header fails to load.
// The frame count covers all segments, whereas SimImageIn_loadNRVReason limits nFrames to the
// first one in the incompatible case.
QOR_RESULT SimImageIn_checkMultiSegment(const char *pszFilename, unsigned *pNSegments, unsigned *pNTotalFrames) {
    if (!pszFilename)
        return QOR_RES_INVALID_PARAM;
    CImageNrv *nrv = new (std::nothrow) CImageNrv;
    if (!nrv)
        return QOR_RES_NO_MEMORY;
    const char *msg = nrv->LoadFileHeader(pszFilename, nullptr);
    if (msg) {
        QOR_LOG_ERROR(kTag, "failed to load NRV header from '%s': %s\n", pszFilename, msg);
        delete nrv;
        return QOR_RES_FAILED;
    }
    QOR_RESULT ret = QOR_RES_OK;
    if (nrv->GetNSegments() >= 1) {
        ret = checkMutiSegments(*nrv);
        if (ret != QOR_RES_OK)
            QOR_LOG_WARNING(kTag, "incompatible multi-segment image: load only from 1st segment\n");
    }
    if (pNSegments)
        *pNSegments = static_cast<unsigned>(nrv->GetNSegments());
    if (pNTotalFrames)
        *pNTotalFrames = static_cast<unsigned>(nrv->GetNFrames());
    delete nrv;
    return ret;
}

/* ---------------------------------------------------------------- writer */

QOR_RESULT SimImageOut_init(sSimImageOut *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    std::memset(pImage, 0, sizeof(*pImage));
    return QOR_RES_OK;
}

// Builds the empty NRV image and its save format from info, which the caller must have filled in
// after SimImageOut_init. pImage takes ownership of both objects only once everything has
// succeeded; on failure they are deleted here.
QOR_RESULT SimImageOut_create(sSimImageOut *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    CM_xxx model;
    SUBS_xxx subs;
    const sSimImageColourModel m = pImage->info.eColourModel;
    if (IsRgbModel(m)) {
        model = CM_RGB;
        subs = SUBS_UNDEF;
        pImage->nPlanes = 3;
    } else if (IsBayerModel(m)) {
        static const SUBS_xxx kSubs[] = {SUBS_RGGB, SUBS_GRBG, SUBS_GBRG, SUBS_BGGR};
        model = CM_RGGB;
        // Indexed by distance from SimImage_RGGB, so kSubs must list the modes in the same order
        // as the enum.
        subs = kSubs[m - SimImage_RGGB];
        pImage->nPlanes = 4;
    } else {
        QOR_LOG_ERROR(kTag, "unsupported format\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    const QOR_UINT8 bd = pImage->info.ui8BitDepth;
    CImageNrv *nrv = new (std::nothrow) CImageNrv;
    if (!nrv)
        return QOR_RES_FAILED;
    const QOR_INT8 depths[4] = {static_cast<QOR_INT8>(bd), static_cast<QOR_INT8>(bd), static_cast<QOR_INT8>(bd),
                                static_cast<QOR_INT8>(bd)};
    // The range checks come first and short-circuit, so CreateNewImage is not reached with a depth
    // outside 1 to 31 or with dimensions above MAX_DIMENSION, and the casts to signed types keep
    // their values.
    if (bd < 1 || bd > 31 || pImage->info.ui32Width > static_cast<QOR_UINT32>(CImageBase::MAX_DIMENSION) ||
        pImage->info.ui32Height > static_cast<QOR_UINT32>(CImageBase::MAX_DIMENSION) ||
        !nrv->CreateNewImage(static_cast<QOR_INT32>(pImage->info.ui32Width),
                             static_cast<QOR_INT32>(pImage->info.ui32Height), model, subs, depths, nullptr)) {
        delete nrv;
        return QOR_RES_FAILED;
    }
    NRVSAVEFORMAT *fmt = new (std::nothrow) NRVSAVEFORMAT;
    if (!fmt) {
        delete nrv;
        return QOR_RES_FAILED;
    }
    std::memset(fmt, 0, sizeof(*fmt));
    fmt->pixelFormat = PACKM_UNPACKEDR;
    for (int i = 0; i < pImage->nPlanes; ++i)
        fmt->planeFormat[i] = 1;
    nrv->exposureInfo.time = pImage->info.ui32ExposureTime;
    nrv->exposureInfo.gain = pImage->info.fGain;
    pImage->saveToNRV = nrv;
    pImage->saveFormat = fmt;
    pImage->saveContext = nullptr;
    return QOR_RES_OK;
}

// Starts the file, then its segment, then its header. saveContext is set only when all three
// succeed, so after a failure SimImageOut_write and SimImageOut_close return
// QOR_RES_NOT_INITIALISED, while the image and save format from create remain in place.
QOR_RESULT SimImageOut_open(sSimImageOut *pImage, const char *pszFilename) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    if (!pImage->saveToNRV || !pImage->saveFormat) {
        QOR_LOG_ERROR(kTag, "file should have been created beforehand\n");
        return QOR_RES_INVALID_PARAM;
    }
    CImageNrv *nrv = pImage->saveToNRV;
    void *ctx = nullptr;
    errno = 0;
    const char *msg = nrv->SaveFileStart(pszFilename, pImage->saveFormat, &ctx);
    if (msg) {
        LogSaveFailure("CImageNrv::SaveFilestart", msg, pszFilename ? pszFilename : "", errno);
        return QOR_RES_FAILED;
    }
    // A copy, so later messages can name the file without going through the context.
    const std::string path = SavePath(ctx);
    errno = 0;
    msg = nrv->StartSegment(ctx);
    if (msg) {
        LogSaveFailure("CImageNrv::StartSegment", msg, path, errno);
    } else {
        errno = 0;
        msg = nrv->SaveFileHeader(ctx);
        if (msg)
            LogSaveFailure("CImageNrv::SaveFileHeader", msg, path, errno);
    }
    // Reached with msg set by either step above. The file was already started, so it has to be
    // ended here, as pImage never receives ctx.
    if (msg) {
        errno = 0;
        const char *endMsg = nrv->SaveFileEnd(ctx);
        if (endMsg) {
            LogSaveFailure("CImageNrv::SaveFileEnd", endMsg, path, errno);
            nrv->SaveFileAbort(ctx); /* the end failed: the file is still open, close it here */
        }
        return QOR_RES_FAILED;
    }
    pImage->saveContext = ctx;
    return QOR_RES_OK;
}

// Splits one interleaved frame into the image's planes; nothing reaches the file until
// SimImageOut_write, so a second call before that replaces the first frame. size is in bytes.
// Format and capacity are checked before any sample is stored, so a rejected frame leaves the
// planes as they were.
QOR_RESULT SimImageOut_addFrame(sSimImageOut *pImage, const void *pData, QOR_SIZE size) {
    if (!pImage || !pData)
        return QOR_RES_INVALID_PARAM;
    CImageNrv *nrv = pImage->saveToNRV;
    if (!nrv) {
        QOR_LOG_ERROR(kTag, "Image not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    const QOR_UINT8 *in = static_cast<const QOR_UINT8 *>(pData);
    const QOR_UINT8 bd = pImage->info.ui8BitDepth;
    // Bytes per sample, rounded up: 1 for a depth of 8, 2 for a depth of 10.
    const QOR_SIZE s = (bd + 7u) / 8u;
    const sSimImageColourModel m = pImage->info.eColourModel;
    QOR_SIZE count = 0;
    int nCh = 0;
    enum { BAYER8, BAYER16, RGB24, RGB32_8, RGB32_10, RGB64 } layout;

    if (IsBayerModel(m)) {
        if (nrv->GetNColChannels() != 4) {
            QOR_LOG_ERROR(kTag, "unexpected number of channels\n");
            return QOR_RES_FAILED;
        }
        if (bd > 16) {
            QOR_LOG_ERROR(kTag, "unsupported format\n");
            return QOR_RES_NOT_SUPPORTED;
        }
        /* Depths below 8 are stored one byte per sample, like 8. */
        layout = bd <= 8 ? BAYER8 : BAYER16;
        // One record is a whole 2x2 cell, its four samples consecutive in memory: 4 bytes up to 8
        // bits, 8 bytes above. Record i fills element i of all four planes.
        const QOR_SIZE rec = 4 * (bd <= 8 ? 1 : 2);
        if (size % rec != 0)
            return QOR_RES_NOT_SUPPORTED;
        count = size / rec;
        nCh = 4;
    } else if (IsRgbModel(m)) {
        if (nrv->GetNColChannels() != 3) {
            QOR_LOG_ERROR(kTag, "unexpected number of channels\n");
            return QOR_RES_FAILED;
        }
        nCh = 3;
        if (m == SimImage_RGB24) {
            if (size % 3 != 0) {
                QOR_LOG_ERROR(kTag, "unexpected size\n");
                return QOR_RES_NOT_SUPPORTED;
            }
            layout = RGB24;
            count = size / 3;
        } else {
            const QOR_SIZE bpp = m == SimImage_RGB32 ? 4 : 8;
            if ((size * 3 / 4) % (3 * s) != 0) {
                QOR_LOG_ERROR(kTag, "unexpected size\n");
                return QOR_RES_NOT_SUPPORTED;
            }
            // Up to 8 bits the pixel count follows from size. Above that it is the full image, so
            // a short frame is refused by the next check and extra bytes at the end are ignored. A
            // 1920x1080 RGB32 frame at 10 bits needs 2073600 * 4 = 8294400 bytes.
            if (bd <= 8)
                count = size / bpp;
            else
                count = static_cast<QOR_SIZE>(pImage->info.ui32Width) * pImage->info.ui32Height;
            /* The frame given must hold every pixel that is read from it. */
            if (size < count * bpp) {
                QOR_LOG_ERROR(kTag, "unexpected size\n");
                return QOR_RES_NOT_SUPPORTED;
            }
            // RGB32 has two forms, chosen by depth: one byte per channel up to 8 bits, otherwise
            // three 10-bit fields packed in a 32-bit word.
            layout = m == SimImage_RGB64 ? RGB64 : (bd <= 8 ? RGB32_8 : RGB32_10);
        }
    } else {
        QOR_LOG_ERROR(kTag, "unsupported format\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    for (int c = 0; c < nCh; ++c) {
        const QOR_INT64 cap = CImageBase::PlaneSamples(nrv->chnl[c].chnlWidth, nrv->chnl[c].chnlHeight);
        if (static_cast<QOR_INT64>(count) > cap) {
            QOR_LOG_ERROR(kTag, "trying to copy more (%zd) than the channel %d can cope with (%d)\n",
                          static_cast<ssize_t>(count), c, static_cast<int>(cap));
            return QOR_RES_FAILED;
        }
    }
    for (QOR_SIZE i = 0; i < count; ++i) {
        switch (layout) {
        case BAYER8:
            for (int k = 0; k < 4; ++k)
                nrv->chnl[k].data[i] = in[4 * i + k];
            break;
        case BAYER16:
            for (int k = 0; k < 4; ++k) {
                QOR_UINT16 v;
                // memcpy because pData need not be aligned for 16-bit access; the sample is taken
                // in the machine's own byte order.
                std::memcpy(&v, in + 8 * i + 2 * k, 2);
                nrv->chnl[k].data[i] = v;
            }
            break;
        case RGB24:
            for (int k = 0; k < 3; ++k)
                nrv->chnl[k].data[i] = in[3 * i + k];
            break;
        case RGB32_8:
            // The fourth byte of each pixel is skipped.
            for (int k = 0; k < 3; ++k)
                nrv->chnl[k].data[i] = in[4 * i + k];
            break;
        case RGB32_10: {
            // Assembled byte by byte with the lowest first, so the result does not depend on the
            // machine's byte order. Channel k takes bits 10k to 10k + 9 and the top two bits are
            // dropped: 0x00100C02 gives 2, 3 and 1 for channels 0, 1 and 2.
            const QOR_UINT32 w = static_cast<QOR_UINT32>(in[4 * i]) | static_cast<QOR_UINT32>(in[4 * i + 1]) << 8 |
                                 static_cast<QOR_UINT32>(in[4 * i + 2]) << 16 |
                                 static_cast<QOR_UINT32>(in[4 * i + 3]) << 24;
            for (int k = 0; k < 3; ++k)
                nrv->chnl[k].data[i] = static_cast<PIXEL>((w >> (10 * k)) & 0x3FFu);
            break;
        }
        case RGB64:
            for (int k = 0; k < 3; ++k) {
                QOR_UINT16 v;
                // Only three of the four 16-bit samples in each 8-byte pixel are read.
                std::memcpy(&v, in + 8 * i + 2 * k, 2);
                nrv->chnl[k].data[i] = v;
            }
            break;
        }
    }
    // The loop stored sample k in channel k, whatever the colour order; exchanging the data
    // members now puts each colour in its own channel without a second pass over the samples. A
    // GBRG cell arrives as G, B, R, G: swapping 0 with 2 and 1 with 3 leaves R in channel 0 and B
    // in channel 3. Each call fills and swaps afresh, so earlier swaps do not affect the next
    // frame.
    if (IsBayerModel(m)) {
        for (const auto &rule : kSwaps)
            if (rule.model == m)
                for (int p = 0; p < rule.nPairs; ++p)
                    std::swap(nrv->chnl[rule.pairs[p][0]].data, nrv->chnl[rule.pairs[p][1]].data);
    } else if (!pImage->info.isBGR) {
        std::swap(nrv->chnl[0].data, nrv->chnl[2].data);
    }
    return QOR_RES_OK;
}

// Writes the planes as they stand, so it belongs after each SimImageOut_addFrame. The context from
// SimImageOut_open must exist.
QOR_RESULT SimImageOut_write(sSimImageOut *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    if (!pImage->saveToNRV || !pImage->saveContext)
        return QOR_RES_NOT_INITIALISED;
    errno = 0;
    const char *msg = pImage->saveToNRV->SaveFileData(pImage->saveContext);
    if (msg) {
        LogSaveFailure("CImageNrv::SaveFileData", msg, SavePath(pImage->saveContext), errno);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Finishes the file and releases the image and save format. If ending the file fails, all three
// pointers are kept so that SimImageOut_clean can still abort the save. An image that was created
// but not opened is refused here and is also left to SimImageOut_clean.
QOR_RESULT SimImageOut_close(sSimImageOut *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    if (!pImage->saveToNRV || !pImage->saveFormat || !pImage->saveContext)
        return QOR_RES_NOT_INITIALISED;
    const std::string path = SavePath(pImage->saveContext);
    errno = 0;
    const char *msg = pImage->saveToNRV->SaveFileEnd(pImage->saveContext);
    if (msg) {
        LogSaveFailure("CImageNrv::SaveFileEnd", msg, path, errno);
        return QOR_RES_FAILED;
    }
    delete pImage->saveToNRV;
    delete pImage->saveFormat;
    pImage->saveToNRV = nullptr;
    pImage->saveFormat = nullptr;
    pImage->saveContext = nullptr;
    return QOR_RES_OK;
}

// Releases the writer from whatever stage it reached and returns it to its initial state. The
// result of the implied close is not passed on, so a caller who needs to know whether the file was
// completed must call SimImageOut_close itself.
QOR_RESULT SimImageOut_clean(sSimImageOut *pImage) {
    if (!pImage)
        return QOR_RES_INVALID_PARAM;
    if (pImage->saveToNRV && pImage->saveContext && pImage->saveFormat) {
        QOR_LOG_ERROR(kTag, "a sSimImageOut was not closed! closing...\n");
        SimImageOut_close(pImage);
    }
    /* A file whose end failed is still open: close it rather than lose its descriptor. */
    if (pImage->saveContext && pImage->saveToNRV)
        pImage->saveToNRV->SaveFileAbort(pImage->saveContext);
    delete pImage->saveToNRV;
    delete pImage->saveFormat;
    return SimImageOut_init(pImage);
}
