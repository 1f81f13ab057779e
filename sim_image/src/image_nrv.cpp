/*
 * Reads and writes NRV files, which are chains of segments, each with a table of offsets and
 * sizes, a text metadata section and a pixel section of one or more frames. Loading walks the
 * chain into a linked list, and ApplyMetaData turns the metadata of one segment into the current
 * image description; asking for a frame of another segment switches that description. Saving runs
 * through a context: SaveFileStart, the header and frame steps, then SaveFileEnd, with
 * StartSegment between segments. The geometry helpers serve both directions: they take a save
 * format when writing and null to use the current segment.
 */
#include "image_nrv.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <strings.h>
#include <sys/types.h>

#include "image_file_io.h"
#include "norvacommon/regular_file.h"

namespace {

/* What a save gives when its data does not all reach the file. */
const char kWriteError[] = "Error writing file";

// Indexed by colour model number; ApplyMetaData casts a matching index straight to the enum, so
// the order here must follow the enum.
const char *const kColourNames[] = {nullptr, "Grayscale", "RGB", "RGBA", "RGGB", "RGBW", "YUV", "YUVA"};
// SaveNrvMetaData leaves these out of the file. UpgradeMetaData derives newer items from several
// of them.
const char *const kDroppedItems[] = {"SUBSAMPLING",       "ISO_GAIN",          "SENSOR_DENSITY",
                                     "GAMMA_BLACK_POINT", "GAMMA_WHITE_POINT", "CHANNEL_NOMINAL_RANGE"};
// The size of a header with four table entries: 7 characters of "NRV1", newline and count, 4 * 14
// for the entries and a final newline make 64.
const QOR_INT32 kHeaderSize = 64;
const QOR_INT32 kMaxGroupSize = 99; /* the writer stores group sizes modulo 100 */

// The strings hold one value per channel; null phases mean that no phase items are written.
struct SubsRow {
    SUBS_xxx mode;
    const char *hor, *ver, *phaseHor, *phaseVer;
};
/* Items that a Bayer order dictates when the describing metadata is rebuilt. */
const SubsRow kBayerRows[] = {
    {SUBS_RGGB, "2 2 2 2", "2 2 2 2", "0 1 0 1", "0 0 1 1"},
    {SUBS_GRBG, "2 2 2 2", "2 2 2 2", "1 0 1 0", "0 0 1 1"},
    {SUBS_GBRG, "2 2 2 2", "2 2 2 2", "0 1 0 1", "1 1 0 0"},
    {SUBS_BGGR, "2 2 2 2", "2 2 2 2", "1 0 1 0", "1 1 0 0"},
};
const SubsRow kYuvRows[] = {
    {SUBS_444, "1 1 1", "1 1 1", nullptr, nullptr},
    {SUBS_422, "1 2 2", "1 1 1", nullptr, nullptr},
    {SUBS_420, "1 2 2", "1 2 2", nullptr, nullptr},
};
/* Subsampling codes of the RGGB model: phase codes to Bayer order. */
struct BayerCode {
    // One hex digit per channel, channel 0 lowest. A phase of 1 has code 2, so the RGGB phases "0
    // 1 0 1" become 0x2020.
    QOR_UINT32 ph, pv;
    SUBS_xxx mode;
};
const BayerCode kBayerCodes[] = {
    {0x2020, 0x2200, SUBS_RGGB},
    {0x0202, 0x2200, SUBS_GRBG},
    {0x2020, 0x0022, SUBS_GBRG},
    {0x0202, 0x0022, SUBS_BGGR},
};
struct WordMode {
    const char *word;
    SUBS_xxx mode;
};
// Words of the single SUBSAMPLING item, compared with exact case.
const WordMode kOldSubsWords[] = {{"RGGB", SUBS_RGGB}, {"GRBG", SUBS_GRBG}, {"GBRG", SUBS_GBRG}, {"BGGR", SUBS_BGGR},
                                  {"444", SUBS_444},   {"422", SUBS_422},   {"420", SUBS_420}};

QOR_INT64 Gcd(QOR_INT64 a, QOR_INT64 b) {
    while (b) {
        QOR_INT64 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

bool IsDropped(const char *name) {
    for (const char *d : kDroppedItems)
        if (strcasecmp(d, name) == 0)
            return true;
    return false;
}

// Searches afresh after each deletion, since a deleted item can't be used to step to the next;
// this also clears repeated names.
void DelAll(CMetaData *md, const char *name) {
    for (MDITEM *it = md->Find(name); it; it = md->Find(name))
        md->Del(it);
}

/* One 13-character table number: leading blanks, an optional sign, then digits up to the last character. */
bool ParseTableEntry(const char *s, QOR_INT64 *pVal) {
    int i = 0;
    while (i < 13 && s[i] == ' ')
        ++i;
    bool neg = false;
    if (i < 13 && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    // Thirteen blanks, or a sign in the last place, leave no digits and are refused.
    if (i >= 13)
        return false;
    QOR_INT64 v = 0;
    for (; i < 13; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *pVal = neg ? -v : v;
    return true;
}

// Leaves the stream at its end, so a reader has to seek afterwards. The -1 of a failure is caught
// by the minimum size test in LoadFileHeader.
QOR_INT64 FileSize(FILE *f) {
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    return ftello(f);
}

/* Phase code of one channel: trunc(2 x offset + 0.5), low four bits; nonsense values give 0. */
QOR_UINT32 PhaseCode(double offset) {
    // An offset of 0.5 gives code 1 and an offset of 1 gives 2, while -1 gives trunc(-1.5) = -1
    // and so 15. The comparison is written negated so that NaN fails it too, and the range keeps
    // the integer conversion defined.
    double v = 2.0 * offset + 0.5;
    if (!(v > -1e9 && v < 1e9))
        return 0;
    return static_cast<QOR_UINT32>(static_cast<QOR_INT64>(v)) & 0xFu;
}

// Bits above the given width are dropped, so a negative value passed as a 64-bit pattern is stored
// as two's complement of that width.
void StoreLE(QOR_UINT8 *p, QOR_UINT64 v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<QOR_UINT8>(v >> (8 * i));
}

QOR_UINT64 LoadLE(const QOR_UINT8 *p, int bytes) {
    QOR_UINT64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<QOR_UINT64>(p[i]) << (8 * i);
    return v;
}

/* Sign-extends the low `bits` bits of v. */
QOR_INT64 SignExtend(QOR_UINT64 v, int bits) {
    // Flipping the sign bit and subtracting it again extends the sign without a branch. For 8
    // bits, 0xFF becomes 0x7F and 127 - 128 = -1, while 0x05 becomes 0x85 and 133 - 128 = 5.
    QOR_UINT64 m = static_cast<QOR_UINT64>(1) << (bits - 1);
    v &= (m << 1) - 1;
    return static_cast<QOR_INT64>(v ^ m) - static_cast<QOR_INT64>(m);
}

// Used for unpacked output: a sample outside its channel's range is held at the nearest limit
// instead of spilling into other bits of the container.
PIXEL ClipSample(PIXEL v, const COLCHANNEL &c) {
    QOR_INT64 lo, hi;
    CImageBase::GetChannelRange(c, &lo, &hi);
    if (v < lo)
        return static_cast<PIXEL>(lo);
    if (v > hi)
        return static_cast<PIXEL>(hi);
    return v;
}

} // namespace

/* ---------------------------------------------------------------- records */

CImageNrv::nrvSegmentInfoStr::nrvSegmentInfoStr()
    : segmentOffset(0), segmentSize(0), frameOffsets(nullptr), NframeOffsets(0), Nframes(0), next(nullptr),
      pixelsEnd(0) {}

// Frees the frame table but does not follow next; whoever owns the list deletes it record by
// record.
CImageNrv::nrvSegmentInfoStr::~nrvSegmentInfoStr() { delete[] frameOffsets; }

CImageNrv::CImageNrv()
    : pixelFormat(PACKM_UNDEF), pixelFormatParam{0, 0, 0, 0}, pSegInfo(nullptr), pCurrSeg(nullptr), lineBuf(nullptr),
      lineBufSize(0), dataFile(nullptr), dataFileName(nullptr), segIndexValid(false), segmentVisits(0) {
    Unload();
}

// The line buffer comes from realloc, so it goes back through free and not delete.
CImageNrv::~CImageNrv() {
    Unload();
    CloseDataFile();
    std::free(lineBuf);
}

// The stream belongs to the object and callers must not close it. Names are compared by pointer,
// so a new name string reopens the file even if its text is the same. Null means there is no file
// name or the open failed; a later call tries again.
FILE *CImageNrv::DataFile() {
    /* Playing a file frame after frame reads it through one open stream, without reopening it. */
    if (dataFile != nullptr && dataFileName != fileName)
        CloseDataFile();
    if (dataFile == nullptr && fileName != nullptr) {
        dataFile = QOR_OpenRegularFile(fileName, "rb");
        dataFileName = dataFile != nullptr ? fileName : nullptr;
    }
    return dataFile;
}

void CImageNrv::CloseDataFile() {
    if (dataFile != nullptr)
        std::fclose(dataFile);
    dataFile = nullptr;
    dataFileName = nullptr;
}

// The segment index holds pointers into the list, so it is dropped before the records are deleted.
// pCurrSeg points into the same list and is cleared with it.
void CImageNrv::UnloadHeader() {
    CloseDataFile();
    pixelFormat = PACKM_UNDEF;
    for (auto &g : pixelFormatParam)
        g = 0;
    DropSegmentIndex();
    while (pSegInfo) {
        NRVSEGMENTINFO *n = pSegInfo->next;
        delete pSegInfo;
        pSegInfo = n;
    }
    pCurrSeg = nullptr;
    CImageBase::UnloadHeader();
}

QOR_INT32 CImageNrv::GetProperty(imagePropertiesEnum property) {
    if (property == PROPERTY_SUPPORT_VIDEO)
        return 1;
    if (property == PROPERTY_IS_VIDEO)
        return pSegInfo && (pSegInfo->Nframes > 1 || pSegInfo->next) ? 1 : 0;
    return 0;
}

QOR_INT32 CImageNrv::GetNFrames() { return GetNFrames(-1, nullptr); }

// Has to run whenever the list or the frame count of a linked segment changes, or the frame
// lookups would work from old totals.
void CImageNrv::DropSegmentIndex() {
    segIndex.clear();
    segFirstFrame.clear();
    segIndexValid = false;
}

// Builds an array of the segments and the running number of frames before each, plus one closing
// entry with the total: segments of 3, 0 and 2 frames give 0, 3, 3, 5. False means memory ran out,
// and callers then walk the list instead.
bool CImageNrv::IndexSegments() {
    if (segIndexValid)
        return true;
    DropSegmentIndex();
    try {
        QOR_INT64 first = 0;
        for (NRVSEGMENTINFO *s = pSegInfo; s; s = s->next) {
            segIndex.push_back(s);
            segFirstFrame.push_back(first);
            first += s->Nframes;
        }
        segFirstFrame.push_back(first);
    } catch (const std::bad_alloc &) {
        DropSegmentIndex();
        return false;
    }
    segIndexValid = true;
    return true;
}

// A negative segmentIndex asks for the frames of the whole file, with the first frame 0. An index
// past the last segment gives 0 and leaves *pFirstFrame as it was. A total beyond 32 bits is
// reported as INT32_MAX.
QOR_INT32 CImageNrv::GetNFrames(QOR_INT32 segmentIndex, QOR_INT32 *pFirstFrame) {
    if (IndexSegments()) {
        const QOR_INT64 n = static_cast<QOR_INT64>(segIndex.size());
        if (segmentIndex >= 0 && segmentIndex < n) {
            if (pFirstFrame)
                *pFirstFrame = static_cast<QOR_INT32>(segFirstFrame[static_cast<size_t>(segmentIndex)]);
            return segIndex[static_cast<size_t>(segmentIndex)]->Nframes;
        }
        if (segmentIndex >= 0)
            return 0;
        if (pFirstFrame)
            *pFirstFrame = 0;
        const QOR_INT64 total = segFirstFrame.back();
        return static_cast<QOR_INT32>(total > INT32_MAX ? INT32_MAX : total);
    }
    // Same answers as above without the index, at the cost of a walk over the list.
    QOR_INT64 first = 0;
    QOR_INT32 i = 0;
    for (NRVSEGMENTINFO *s = pSegInfo; s; s = s->next, ++i) {
        if (i == segmentIndex) {
            if (pFirstFrame)
                *pFirstFrame = static_cast<QOR_INT32>(first);
            return s->Nframes;
        }
        first += s->Nframes;
    }
    if (segmentIndex >= 0)
        return 0;
    if (pFirstFrame)
        *pFirstFrame = 0;
    return static_cast<QOR_INT32>(first > INT32_MAX ? INT32_MAX : first);
}

QOR_INT32 CImageNrv::GetNSegments() {
    if (IndexSegments())
        return static_cast<QOR_INT32>(segIndex.size());
    QOR_INT32 n = 0;
    for (NRVSEGMENTINFO *s = pSegInfo; s; s = s->next)
        ++n;
    return n;
}

// The index is a segment position or, with isFrameIndex, a frame number whose segment is wanted.
// Null when it is out of range.
NRVSEGMENTINFO *CImageNrv::GetSegment(QOR_INT32 index, bool isFrameIndex) {
    if (index < 0)
        return nullptr;
    if (isFrameIndex) {
        NRVSEGMENTINFO *seg = nullptr;
        return GetSegmentIndex(index, nullptr, &seg) < 0 ? nullptr : seg;
    }
    if (IndexSegments())
        return static_cast<size_t>(index) < segIndex.size() ? segIndex[static_cast<size_t>(index)] : nullptr;
    NRVSEGMENTINFO *s = pSegInfo;
    for (QOR_INT32 i = 0; s && i < index; ++i)
        s = s->next;
    return s;
}

// Returns the position of the segment that holds the frame, or -1 for a frame outside the file;
// the output pointers are written only on success and may be null.
QOR_INT32 CImageNrv::GetSegmentIndex(QOR_INT32 frameIndex, QOR_INT32 *pFrameWithinSeg, NRVSEGMENTINFO **ppSeg) {
    if (frameIndex < 0)
        return -1;
    if (IndexSegments()) {
        /* The first segment whose frames end after the frame (segments without frames are passed over). */
        size_t lo = 0, hi = segIndex.size();
        // With totals 0, 3, 3, 5 and frame 3, the middle entry 1 ends at 3, which is not past the
        // frame, so lo becomes 2; entry 2 ends at 5 and is the answer. The empty segment 1 is
        // skipped.
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            ++segmentVisits;
            if (segFirstFrame[mid + 1] > frameIndex)
                hi = mid;
            else
                lo = mid + 1;
        }
        if (lo == segIndex.size())
            return -1;
        if (pFrameWithinSeg)
            *pFrameWithinSeg = static_cast<QOR_INT32>(frameIndex - segFirstFrame[lo]);
        if (ppSeg)
            *ppSeg = segIndex[lo];
        return static_cast<QOR_INT32>(lo);
    }
    QOR_INT64 first = 0;
    QOR_INT32 i = 0;
    for (NRVSEGMENTINFO *s = pSegInfo; s; s = s->next, ++i) {
        ++segmentVisits;
        if (frameIndex < first + s->Nframes) {
            if (pFrameWithinSeg)
                *pFrameWithinSeg = static_cast<QOR_INT32>(frameIndex - first);
            if (ppSeg)
                *ppSeg = s;
            return i;
        }
        first += s->Nframes;
    }
    return -1;
}

// Gives the position in the file and the size of a frame, or -1 when the frame or its table is
// missing. Table offsets count from the start of the segment, so segmentOffset is added at the
// end.
QOR_INT64 CImageNrv::GetFrameFilePos(QOR_INT32 frameIndex, QOR_INT64 *pFrameSize) {
    NRVSEGMENTINFO *s = nullptr;
    QOR_INT32 k = 0;
    if (GetSegmentIndex(frameIndex, &k, &s) < 0 || !s->frameOffsets || s->NframeOffsets < 1)
        return -1;
    QOR_INT32 K = s->NframeOffsets;
    QOR_INT64 off, size;
    if (k < K) {
        off = s->frameOffsets[k];
        size = s->frameOffsets[k + 1] - s->frameOffsets[k];
    } else {
        // Frames past the table repeat the last listed size. Offsets 100, 150, 210 put frame 4 of
        // the segment at 210 + 2 * 60 = 330 with size 60.
        size = s->frameOffsets[K] - s->frameOffsets[K - 1];
        off = s->frameOffsets[K] + static_cast<QOR_INT64>(k - K) * size;
    }
    if (pFrameSize)
        *pFrameSize = size;
    return s->segmentOffset + off;
}

// The result points into the segment record and lasts only as long as that record does.
CMetaData *CImageNrv::GetMetaForFrame(QOR_INT32 frameIndex) {
    NRVSEGMENTINFO *s = GetSegment(frameIndex, true);
    return s ? &s->meta : nullptr;
}

/* ---------------------------------------------------------------- reading */

const char *CImageNrv::LoadFileHeader(const char *filename, void *) {
    // The old content goes first and any later failure unloads again, so an error leaves nothing
    // half loaded.
    Unload();
    FILE *f = filename ? QOR_OpenRegularFile(filename, "rb") : nullptr;
    if (!f)
        return "Error opening file";
    QOR_INT64 size = FileSize(f);
    if (size <= 7) {
        std::fclose(f);
        return "Invalid NRV file";
    }
    const char *res = nullptr;
    QOR_INT64 pos = 0;
    QOR_INT64 totalFrames = 0;
    NRVSEGMENTINFO *last = nullptr; /* appending at a known end keeps files of many segments linear */
    for (;;) {
        NRVSEGMENTINFO *seg = NewSegment();
        if (!seg) {
            res = "Out of memory";
            break;
        }
        res = LoadNrvSegmentHeader(f, pos, size, seg);
        // The record is not linked yet, so it is deleted here; linked ones are released by the
        // Unload at the end.
        if (res) {
            delete seg;
            break;
        }
        if (last)
            last->next = seg;
        else
            pSegInfo = seg;
        last = seg;
        totalFrames += seg->Nframes;
        // Frame numbers are 32-bit throughout, so a longer file is refused here and the later
        // casts of frame positions hold.
        if (totalFrames > INT32_MAX) {
            res = "Invalid frame size";
            break;
        }
        /* The segment size is at least its own header, so the walk always advances. */
        QOR_INT64 end = pos + seg->segmentSize;
        // A segment may not claim more bytes than the file has. If it ends exactly at the end of
        // the file the walk is done; otherwise the bytes after it must parse as another segment.
        if (end > size) {
            res = "File appears truncated";
            break;
        }
        if (end == size)
            break;
        pos = end;
    }
    std::fclose(f);
    // The name is stored once the whole chain has parsed, and LoadFileData later opens the file by
    // it.
    if (!res) {
        fileName = strdup(filename);
        if (!fileName)
            res = "Out of memory";
    }
    if (!res)
        res = ApplyMetaForFrame(0, true);
    if (res)
        Unload();
    return res;
}

// Fills in pSeg from the segment at segStart. On an error the caller still owns pSeg, possibly
// partly filled. Offsets in the table count from segStart, not from the start of the file.
const char *CImageNrv::LoadNrvSegmentHeader(FILE *f, QOR_INT64 segStart, QOR_INT64 fileSize, NRVSEGMENTINFO *pSeg) {
    pSeg->segmentOffset = segStart;
    char hdr[8];
    if (fileSize - segStart < 8 || fseeko(f, segStart, SEEK_SET) != 0 || std::fread(hdr, 1, 8, f) != 8)
        return segStart == 0 ? "File not valid"
                             : "Can't read segment header in multi-segment file (extra data at end of file?)";
    // The first 8 bytes are "NRV", a version digit, a newline, a two-digit entry count and a
    // blank.
    if (std::memcmp(hdr, "NRV", 3) != 0 || hdr[4] != '\n' || !std::isdigit(static_cast<unsigned char>(hdr[5])) ||
        !std::isdigit(static_cast<unsigned char>(hdr[6])) || hdr[7] != ' ')
        return "Invalid segment header";
    if (hdr[3] != '1')
        return "Unsupported file version";
    const QOR_INT32 N = (hdr[5] - '0') * 10 + (hdr[6] - '0');
    if (N < 4)
        return "Unexpected header (table size too small)";

    // N comes from two digits and can reach 99, so MAX_TABLE_ENTRIES must be at least that.
    QOR_INT64 table[MAX_TABLE_ENTRIES];
    for (QOR_INT32 i = 0; i < N; ++i) {
        // An entry is 13 characters of number plus one separator, which is read but not checked.
        char e[14];
        if (std::fread(e, 1, 14, f) != 14)
            return "Error reading header";
        if (!ParseTableEntry(e, &table[i]))
            return "Error in header (table format)";
        /* Offsets and sizes are never negative: a negative pair could make the segment walk stand still. */
        if (table[i] < 0)
            return "Error in header (table format)";
    }
    const QOR_INT64 metaOff = table[SOTE_METAOFFS], metaSize = table[SOTE_METASIZE];
    const QOR_INT64 pixOff = table[SOTE_PIXELSOFFS], pixSize = table[SOTE_PIXELSSIZE];
    if (metaSize == 0)
        return "Missing meta data section";
    if (pixSize == 0)
        return "Missing pixel data section";
    // Entries have at most 13 digits, so these 64-bit sums cannot overflow.
    if (segStart + metaOff + metaSize > fileSize)
        return "Invalid meta data offset and/or size";
    if (segStart + pixOff + pixSize > fileSize)
        return "Invalid image data offset and/or size";
    if (metaSize > MAX_META_SIZE)
        return "Meta data size too large";

    /* Segment size: the (offset, size) pair with the largest offset, the first among equal offsets. */
    QOR_INT32 best = 0;
    // With the pairs (64, 200) and (264, 1000) the second has the larger offset, so the segment is
    // 264 + 1000 = 1264 bytes long.
    for (QOR_INT32 i = 2; i + 1 < N; i += 2)
        if (table[i] > table[best])
            best = i;
    pSeg->segmentSize = table[best] + table[best + 1];
    // The size must cover the 8 + 14 * N bytes just read; this is what lets LoadFileHeader move on
    // with each segment.
    if (pSeg->segmentSize < 8 + 14 * static_cast<QOR_INT64>(N))
        return "Error in header (table format)";

    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(metaSize) + 1));
    if (!text)
        return "Out of memory";
    if (fseeko(f, segStart + metaOff, SEEK_SET) != 0 ||
        std::fread(text, 1, static_cast<size_t>(metaSize), f) != static_cast<size_t>(metaSize)) {
        std::free(text);
        return "Error reading header";
    }
    // The buffer has one byte more than the section so that the text can end in a terminator for
    // the string parsing.
    text[metaSize] = '\0';
    pSeg->meta.Unload();
    const char *p = text, *end = text + metaSize;
    while (p < end) {
        if (*p == '\n') {
            ++p;
            continue;
        }
        // The returned pointer is where the next item starts, so the loop moves through the text
        // one item at a time; blank lines are stepped over above.
        const char *next = pSeg->meta.AddFromString(p, IFEX_IGNORE, nullptr);
        if (!next) {
            std::free(text);
            return "Error loading meta data";
        }
        p = next;
    }
    std::free(text);

    /* Frame table from "FRAME_SIZE", read in one pass. */
    pSeg->pixelsEnd = pixOff + pixSize;
    // FRAME_SIZE may list several frames. The table has one entry more than there are sizes, so
    // frame i spans frameOffsets[i] to frameOffsets[i + 1].
    QOR_INT32 K = pSeg->meta.GetMetaValCount("FRAME_SIZE");
    if (K > 0) {
        pSeg->frameOffsets = new (std::nothrow) QOR_INT64[static_cast<size_t>(K) + 1];
        if (!pSeg->frameOffsets)
            return "Out of memory";
        pSeg->frameOffsets[0] = pixOff;
        const char *v = pSeg->meta.GetMetaStr("FRAME_SIZE", "");
        for (QOR_INT32 i = 0; i < K; ++i) {
            while (std::isspace(static_cast<unsigned char>(*v)))
                ++v;
            char *after = nullptr;
            long long fs = std::strtoll(v, &after, 10);
            if (after == v || fs <= 0 || fs > INT32_MAX)
                return "Invalid frame size";
            // Whatever clings to the number is skipped up to the next blank, so "100.5" counts as
            // 100.
            while (*after && !std::isspace(static_cast<unsigned char>(*after)))
                ++after;
            v = after;
            pSeg->frameOffsets[i + 1] = pSeg->frameOffsets[i] + fs;
        }
    } else {
        // Without listed sizes the frame size follows from the image geometry. A scratch image
        // takes on the metadata, so the description of this object is untouched.
        CImageNrv tmp;
        const char *res = tmp.ApplyMetaData(pSeg);
        if (res)
            return res;
        QOR_INT64 fs = tmp.GetFrameSize(nullptr);
        pSeg->frameOffsets = new (std::nothrow) QOR_INT64[2];
        if (!pSeg->frameOffsets)
            return "Out of memory";
        pSeg->frameOffsets[0] = pixOff;
        pSeg->frameOffsets[1] = pixOff + fs;
        K = 1;
    }
    pSeg->NframeOffsets = K;
    /* Frames are counted inside the pixel section, never into whatever follows it in the segment. */
    if (pSeg->frameOffsets[K] > pSeg->pixelsEnd)
        return "Invalid image data offset and/or size";
    // Room left after the listed frames is filled with frames of the last size. A section of 1000
    // bytes with one listed size of 300 gives 1 + 700 / 300 = 3 frames, and the last 100 bytes are
    // ignored.
    QOR_INT64 last = pSeg->frameOffsets[K] - pSeg->frameOffsets[K - 1];
    QOR_INT64 n = K + (last > 0 ? (pSeg->pixelsEnd - pSeg->frameOffsets[K]) / last : 0);
    if (n > INT32_MAX)
        return "Invalid frame size";
    pSeg->Nframes = static_cast<QOR_INT32>(n);
    return nullptr;
}

// Does nothing when the frame lies in the segment already applied, unless force is set, as it is
// after loading a header.
const char *CImageNrv::ApplyMetaForFrame(QOR_INT32 frameIndex, bool force) {
    NRVSEGMENTINFO *s = GetSegment(frameIndex, true);
    if (!s)
        return "Invalid frame number";
    if (force || s != pCurrSeg)
        return ApplyMetaData(s);
    return nullptr;
}

// Makes pSeg the current segment and derives size, colour model, subsampling, packing and channel
// layout from its metadata. Pixel planes survive if the channel count and plane sizes stay the
// same, so stepping through similar segments reuses them.
const char *CImageNrv::ApplyMetaData(NRVSEGMENTINFO *pSeg) {
    if (!pSeg)
        return "Invalid frame number";
    CMetaData *md = &pSeg->meta;

    const QOR_INT32 w = md->GetMetaInt("WIDTH", 0, 0, false);
    const QOR_INT32 h = md->GetMetaInt("HEIGHT", 0, 0, false);
    if (w < 1 || h < 1 || w > MAX_DIMENSION || h > MAX_DIMENSION)
        return "Invalid frame size";

    colorModelEnum model = CM_UNDEF;
    // No COLOUR_FORMAT means RGB. "Bayer" is another name for RGGB and needs exact case; the names
    // in the table match in any case.
    const char *cf = md->GetMetaStr("COLOUR_FORMAT", nullptr);
    if (!cf) {
        model = CM_RGB;
    } else if (std::strcmp(cf, "Bayer") == 0) {
        model = CM_RGGB;
    } else {
        for (int m = 1; m <= 7; ++m)
            if (strcasecmp(cf, kColourNames[m]) == 0)
                model = static_cast<colorModelEnum>(m);
        if (model == CM_UNDEF)
            return "Invalid colour format";
    }

    packingModeEnum packing;
    QOR_INT32 groups[4] = {0, 0, 0, 0};
    const char *pf = md->GetMetaStr("PIXEL_FORMAT", nullptr);
    if (!pf || strcasecmp(pf, "unpackedR") == 0) {
        packing = PACKM_UNPACKEDR;
    } else if (strcasecmp(pf, "unpackedL") == 0) {
        packing = PACKM_UNPACKEDL;
    } else if (strncasecmp(pf, "grouppacked ", 12) == 0) {
        packing = PACKM_GROUPPACK;
        // Reads up to four sizes, one per plane, and stops at the first text that is not a number.
        const char *p = pf + 12;
        int count = 0;
        for (; count < 4; ++count) {
            while (std::isspace(static_cast<unsigned char>(*p)))
                ++p;
            char *after = nullptr;
            long long g = std::strtoll(p, &after, 10);
            if (after == p)
                break;
            /* Group sizes the writer can produce are 1 to 99; others would only make line sizes explode. */
            if (g < 1 || g > kMaxGroupSize)
                return "Invalid group packing value";
            groups[count] = static_cast<QOR_INT32>(g);
            p = after;
        }
        if (count == 0)
            return "Invalid group packing value";
        // Planes without a size of their own take the last one given: "grouppacked 4 2" becomes 4,
        // 2, 2, 2.
        for (int i = count; i < 4; ++i)
            groups[i] = groups[count - 1];
    } else {
        return "Invalid pixel format";
    }

    /* Everything is checked before the image changes: a refused segment leaves the description as it was. */
    const QOR_INT32 n = GetColorModelInfo(model)->Nchannels;
    for (QOR_INT32 c = 0; c < n; ++c) {
        const QOR_INT32 bd = md->GetMetaInt("BITDEPTH", 8, c, true);
        if (bd < 1 || bd > 31)
            return "Invalid pixel format";
    }

    const QOR_INT32 oldN = GetNColChannels();
    // Copied for the comparison of plane sizes below, because the channel entries are overwritten
    // in place.
    COLCHANNEL old[4];
    std::memcpy(old, chnl, sizeof(old));

    pCurrSeg = pSeg;
    width = w;
    height = h;
    // The order matters: DetectNrvSubsampling reads the colour model, and the sampling factors
    // used for the channel sizes depend on the subsampling mode.
    colorModel = model;
    if (md->Find("SUBSAMPLING_HOR") || md->Find("SUBSAMPLING_VER") || md->Find("SUBSAMPLING"))
        subsMode = DetectNrvSubsampling(this, md);
    else if (model == CM_YUV || model == CM_YUVA)
        subsMode = SUBS_444;
    else if (model == CM_RGGB)
        subsMode = SUBS_RGGB;
    else if (!GetColorModelInfo(model)->isSubsSupport)
        subsMode = SUBS_UNDEF; /* grey and RGB planes are full size, whatever an earlier segment held */
    pixelFormat = packing;
    std::memcpy(pixelFormatParam, groups, sizeof(groups));

    bool changed = n != oldN;
    for (QOR_INT32 c = 0; c < n; ++c) {
        chnl[c].bitDepth = static_cast<QOR_UINT8>(md->GetMetaInt("BITDEPTH", 8, c, true));
        chnl[c].isSigned = md->GetMetaInt("SIGNED", 0, c, true) != 0;
        chnl[c].chnlWidth = (w + GetXSampling(c) - 1) / GetXSampling(c);
        chnl[c].chnlHeight = (h + GetYSampling(c) - 1) / GetYSampling(c);
        if (chnl[c].chnlWidth != old[c].chnlWidth || chnl[c].chnlHeight != old[c].chnlHeight)
            changed = true;
    }
    // Channels that the new model lacks are cleared so that no size or depth of an earlier segment
    // lingers.
    for (QOR_INT32 c = n; c < 4; ++c) {
        chnl[c].chnlWidth = chnl[c].chnlHeight = 0;
        chnl[c].bitDepth = 0;
        chnl[c].isSigned = false;
    }
    // LoadFileData allocates a plane only where there is none, so planes of another size have to
    // go here or rows would be written past their end.
    if (changed)
        UnloadData();
    return nullptr;
}

SUBS_xxx CImageNrv::GetSubsampling(CMetaData *pMD) {
    return DetectNrvSubsampling(this, pMD ? pMD : (pCurrSeg ? &pCurrSeg->meta : nullptr));
}

// Packs the sampling factors and phases of the channels into codes of four bits per channel and
// looks these up for the colour model. SUBS_UNDEF stands for missing metadata and for combinations
// that are not listed.
SUBS_xxx CImageNrv::DetectNrvSubsampling(CImageBase *pImData, CMetaData *pMD) {
    if (!pMD)
        return SUBS_UNDEF;
    // The single-word item counts only when neither of the numeric items is present.
    if (!pMD->Find("SUBSAMPLING_HOR") && !pMD->Find("SUBSAMPLING_VER")) {
        const char *word = pMD->GetMetaStr("SUBSAMPLING", nullptr);
        if (word)
            for (const auto &w : kOldSubsWords)
                if (std::strcmp(word, w.word) == 0)
                    return w.mode;
        return SUBS_UNDEF;
    }
    // Eight channels of four bits are the most that a 32-bit code can hold.
    const QOR_INT32 n = pImData ? pImData->GetNColChannels() : 0;
    if (n < 1 || n > 8)
        return SUBS_UNDEF;
    QOR_UINT32 sh = 0, sv = 0, ph = 0, pv = 0;
    // Channel 0 lands in the lowest digit, so horizontal factors "1 2 2" become 0x221.
    for (QOR_INT32 c = 0; c < n; ++c) {
        sh |= (static_cast<QOR_UINT32>(pMD->GetMetaInt("SUBSAMPLING_HOR", 1, c, true)) & 0xFu) << (4 * c);
        sv |= (static_cast<QOR_UINT32>(pMD->GetMetaInt("SUBSAMPLING_VER", 1, c, true)) & 0xFu) << (4 * c);
        ph |= PhaseCode(pMD->GetMetaDouble("PHASE_OFFSET_HOR", 0.0, c, true)) << (4 * c);
        pv |= PhaseCode(pMD->GetMetaDouble("PHASE_OFFSET_VER", 0.0, c, true)) << (4 * c);
    }
    const CM_xxx model = pImData->colorModel;
    if (model == CM_RGGB) {
        if (sh != 0x2222 || sv != 0x2222)
            return SUBS_UNDEF;
        for (const auto &b : kBayerCodes)
            if (ph == b.ph && pv == b.pv)
                return b.mode;
        return SUBS_UNDEF;
    }
    if (model == CM_YUV || model == CM_YUVA) {
        if (sh == 0x111 && sv == 0x111 && ph == 0 && pv == 0)
            return SUBS_444;
        // A phase code of 0x110 is what offsets of 0.5 on channels 1 and 2 give. Horizontally both
        // this and no offset are accepted as 4:2:2.
        if (sh == 0x221 && sv == 0x111 && pv == 0 && (ph == 0 || ph == 0x110))
            return SUBS_422;
        if (sh == 0x221 && sv == 0x221 && ((ph == 0 && pv == 0) || (pv == 0x110 && (ph == 0 || ph == 0x110))))
            return SUBS_420;
    }
    return SUBS_UNDEF;
}

/* ---------------------------------------------------------------- geometry */

CImageBase *CImageNrv::SaveImage(NRVSAVEFORMAT *pFormat) {
    // A format can name another image as the source, which is how images of other types are
    // written by this class.
    return pFormat && pFormat->pImData ? pFormat->pImData : this;
}

PACKM_xxx CImageNrv::GetPacking(NRVSAVEFORMAT *pFormat) { return pFormat ? pFormat->pixelFormat : pixelFormat; }

// Three-byte containers do not exist here: 10 bits take 2 bytes and 17 bits take 4.
QOR_INT32 CImageNrv::ContainerBytes(QOR_INT32 bitDepth) { return bitDepth <= 8 ? 1 : (bitDepth <= 16 ? 2 : 4); }

const char *CImageNrv::ColourFormatName(QOR_INT32 model) {
    return model >= 1 && model <= 7 ? kColourNames[model] : nullptr;
}

// With a format, planes are counted until their channels reach those of the image: three channels
// in planes of 2 and 1 make two planes. If three planes are not enough the answer is 4, without a
// look at the fourth entry.
QOR_UINT32 CImageNrv::GetNFilePlanes(NRVSAVEFORMAT *pFormat) {
    const QOR_INT32 n = SaveImage(pFormat)->GetNColChannels();
    if (pFormat) {
        QOR_INT32 sum = 0;
        for (QOR_UINT32 p = 0; p < 3; ++p) {
            sum += pFormat->planeFormat[p];
            if (sum >= n)
                return p + 1;
        }
        return 4;
    }
    QOR_INT32 count = pCurrSeg ? pCurrSeg->meta.GetMetaValCount("PLANE_FORMAT") : 0;
    // Without PLANE_FORMAT the channels are stored one per plane.
    if (count == 0)
        return static_cast<QOR_UINT32>(n);
    /* More than four planes can never be valid; five stands for all of them and keeps the walks short. */
    return static_cast<QOR_UINT32>(count > 5 ? 5 : count);
}

QOR_INT32 CImageNrv::GetNChannelsInPlane(QOR_INT32 plane, NRVSAVEFORMAT *pFormat) {
    if (pFormat)
        return plane >= 0 && plane < 4 ? pFormat->planeFormat[plane] : 0;
    if (!pCurrSeg || !pCurrSeg->meta.Find("PLANE_FORMAT"))
        return 1;
    return pCurrSeg->meta.GetMetaInt("PLANE_FORMAT", 1, plane, true);
}

// Planes take the channels in order, so with plane sizes 2 and 1 the second plane starts at
// channel 2.
QOR_INT32 CImageNrv::GetPlaneBaseChannel(QOR_INT32 plane, NRVSAVEFORMAT *pFormat) {
    QOR_INT64 sum = 0;
    for (QOR_INT32 p = 0; p < plane && p < 5; ++p)
        sum += GetNChannelsInPlane(p, pFormat);
    // Counts read from a file can be absurd. The limit of 64 keeps such a sum out of the valid
    // channel range, where the callers refuse it, and small enough for the casts.
    return static_cast<QOR_INT32>(sum > 64 ? 64 : (sum < -64 ? -64 : sum));
}

QOR_INT32 CImageNrv::GetLineAlign(QOR_INT32 plane, NRVSAVEFORMAT *pFormat) {
    if (pFormat)
        return pFormat->lineAlign;
    return pCurrSeg ? pCurrSeg->meta.GetMetaInt("LINE_ALIGN", 1, plane, true) : 1;
}

// Planes outside the four stored sizes use the nearest one.
QOR_INT32 CImageNrv::GetGroupSize(QOR_INT32 plane, NRVSAVEFORMAT *pFormat) {
    const QOR_INT32 *g = pFormat ? pFormat->pixelFormatParam : pixelFormatParam;
    return g[plane < 0 ? 0 : (plane > 3 ? 3 : plane)];
}

// Bytes of one stored row of a plane made of channels b to b + n - 1, padding included. The result
// is 0 for a description that makes no sense, which the loading and saving code turns into an
// error. It must agree with the sample loops in LoadFileData and SaveNrvFrameData.
QOR_INT64 CImageNrv::LineSizeOf(CImageBase *pIm, QOR_INT32 b, QOR_INT32 n, packingModeEnum packing, QOR_INT32 group,
                                QOR_INT32 align) {
    const QOR_INT32 N = pIm->GetNColChannels();
    if (N == 0 || n < 1 || b < 0 || static_cast<QOR_INT64>(b) + n > N)
        return 0;
    // Samples of the channels in a plane alternate pixel by pixel, so they need the same
    // horizontal sampling.
    for (QOR_INT32 k = 1; k < n; ++k)
        if (pIm->GetXSampling(b + k) != pIm->GetXSampling(b))
            return 0;
    const QOR_INT64 w = pIm->chnl[b].chnlWidth;
    if (w <= 0)
        return 0;
    QOR_INT64 size = 0;
    if (packing == PACKM_UNPACKEDR || packing == PACKM_UNPACKEDL) {
        QOR_INT64 perPixel = 0;
        for (QOR_INT32 k = 0; k < n; ++k)
            perPixel += ContainerBytes(pIm->chnl[b + k].bitDepth);
        size = w * perPixel;
    } else if (packing == PACKM_GROUPPACK) {
        // Group packing writes samples as bare bits and pads to a full byte after every g samples;
        // a size of 0 or less counts as 1, as it does in the loops that read and write rows.
        const QOR_INT64 g = group <= 0 ? 1 : group;
        QOR_INT64 sumDepth = 0;
        for (QOR_INT32 k = 0; k < n; ++k)
            sumDepth += pIm->chnl[b + k].bitDepth;
        /* Bytes of the group that starts at sample `start` of the pattern, computed without walking it. */
        auto groupBytes = [&](QOR_INT64 start) {
            // Full rounds over the channels come first, then the samples left over. With three
            // 10-bit channels and groups of 4 that is 30 + 10 = 40 bits, or 5 bytes.
            QOR_INT64 bits = (g / n) * sumDepth;
            for (QOR_INT64 k = 0; k < g % n; ++k)
                bits += pIm->chnl[b + (start + k) % n].bitDepth;
            return (bits + 7) / 8;
        };
        // Channel order and group borders line up again after lcm(n, g) samples. Depths 5, 6, 5 in
        // groups of 2 repeat after 6 samples, in groups of 11, 10 and 11 bits, each 2 bytes long.
        const QOR_INT64 P = n / Gcd(n, g) * g; /* lcm(n, g) */
        QOR_INT64 patternBytes = 0;
        for (QOR_INT64 j = 0; j < P / g; ++j)
            patternBytes += groupBytes(j * g);
        const QOR_INT64 S = w * n;
        // Continuing with depths 5, 6, 5 and groups of 2, a row of 5 pixels has 15 samples: two
        // patterns of 6 bytes, and 3 samples that need two more groups, so 12 + 4 = 16 bytes. An
        // incomplete last group takes the room of a full one.
        size = (S / P) * patternBytes;
        const QOR_INT64 rem = S % P;
        for (QOR_INT64 j = 0; j < (rem + g - 1) / g; ++j)
            size += groupBytes(j * g);
    } else {
        return 0;
    }
    // Rounds up to a multiple of the alignment: 13 bytes aligned to 4 become 16.
    if (align >= 2)
        size = (size + align - 1) / align * align;
    return size;
}

QOR_INT64 CImageNrv::GetLineSize(QOR_INT32 plane, NRVSAVEFORMAT *pFormat) {
    return LineSizeOf(SaveImage(pFormat), GetPlaneBaseChannel(plane, pFormat), GetNChannelsInPlane(plane, pFormat),
                      GetPacking(pFormat), GetGroupSize(plane, pFormat), GetLineAlign(plane, pFormat));
}

// Adds up the line size times the height of the first channel for each plane. LoadFileData
// compares the result with the listed size, so both must rest on the same plane description.
QOR_INT64 CImageNrv::GetFrameSize(NRVSAVEFORMAT *pFormat) {
    CImageBase *im = SaveImage(pFormat);
    const QOR_UINT32 P = GetNFilePlanes(pFormat);
    QOR_INT64 total = 0;
    for (QOR_UINT32 p = 0; p < P; ++p) {
        QOR_INT32 b = GetPlaneBaseChannel(static_cast<QOR_INT32>(p), pFormat);
        // A plane that starts outside the four channel entries has no height to read and adds
        // nothing.
        if (b < 0 || b >= 4)
            continue;
        total += GetLineSize(static_cast<QOR_INT32>(p), pFormat) * im->chnl[b].chnlHeight;
    }
    return total;
}

// True when the planes cover the channels exactly and the channels within a plane have equal size.
// Without a format it tests the metadata of the current segment, and a missing PLANE_FORMAT gives
// false. An image with no channels passes.
bool CImageNrv::CheckValidMetaPlaneFormat(NRVSAVEFORMAT *pFormat) {
    CImageBase *im = SaveImage(pFormat);
    const QOR_INT32 N = im->GetNColChannels();
    if (N == 0)
        return true;
    QOR_INT32 counts[4];
    QOR_INT32 P = 0;
    if (pFormat) {
        QOR_INT32 sum = 0;
        while (P < 4 && sum < N) {
            counts[P] = pFormat->planeFormat[P];
            if (counts[P] <= 0)
                return false;
            sum += counts[P++];
        }
    } else {
        if (!pCurrSeg || !pCurrSeg->meta.Find("PLANE_FORMAT"))
            return false;
        QOR_INT32 V = pCurrSeg->meta.GetMetaValCount("PLANE_FORMAT");
        if (V < 1 || V > 4)
            return false;
        for (; P < V; ++P)
            counts[P] = pCurrSeg->meta.GetMetaInt("PLANE_FORMAT", 0, P, false);
    }
    QOR_INT32 base = 0;
    for (QOR_INT32 p = 0; p < P; ++p) {
        // Compares with the channels still left instead of adding first, so a huge count can
        // neither overflow nor lead past the channel array.
        if (counts[p] <= 0 || counts[p] > N - base)
            return false;
        for (QOR_INT32 k = 1; k < counts[p]; ++k)
            if (im->chnl[base + k].chnlWidth != im->chnl[base].chnlWidth ||
                im->chnl[base + k].chnlHeight != im->chnl[base].chnlHeight)
                return false;
        base += counts[p];
    }
    return base == N;
}

// Returns null if the channels of the plane exist and share sampling and size. This is what allows
// the row loops to use the width and height of the first channel for the others.
const char *CImageNrv::CheckPlane(CImageBase *pIm, QOR_INT32 b, QOR_INT32 n) {
    const QOR_INT32 N = pIm->GetNColChannels();
    if (n < 1 || b < 0 || static_cast<QOR_INT64>(b) + n > N)
        return "Invalid plane format";
    for (QOR_INT32 k = 1; k < n; ++k) {
        const COLCHANNEL &c = pIm->chnl[b + k], &c0 = pIm->chnl[b];
        if (pIm->GetXSampling(b + k) != pIm->GetXSampling(b) || pIm->GetYSampling(b + k) != pIm->GetYSampling(b) ||
            c.chnlWidth != c0.chnlWidth || c.chnlHeight != c0.chnlHeight)
            return "Inconsistent subsampling within plane";
    }
    return nullptr;
}

// Grows the shared line buffer and keeps it for later calls. When realloc fails the old block
// stays valid, so the buffer and its recorded size still match.
bool CImageNrv::EnsureLineBuffer(QOR_INT64 size) {
    if (size <= lineBufSize)
        return true;
    void *p = std::realloc(lineBuf, static_cast<size_t>(size));
    if (!p)
        return false;
    lineBuf = static_cast<QOR_UINT8 *>(p);
    lineBufSize = size;
    return true;
}

// Decodes one frame into the channel planes, after switching to the description of its segment if
// needed. The checks come before any plane is allocated, and errors are gathered in res so that
// the end can drop the planes.
const char *CImageNrv::LoadFileData(QOR_INT32 frameIndex) {
    if (!IsHeaderLoaded() || !pSegInfo || !fileName)
        return "File header not loaded";
    if (GetNColChannels() == 0)
        return "Invalid color model";
    if (GetNFilePlanes(nullptr) < 1)
        return "Invalid plane format";
    NRVSEGMENTINFO *seg = nullptr;
    if (GetSegmentIndex(frameIndex, nullptr, &seg) < 0)
        return "Invalid frame number";
    FILE *f = DataFile();
    if (!f)
        return "Error opening file";
    // The stream outlives a call, so an end-of-file mark left by an earlier short read has to be
    // cleared.
    clearerr(f);

    const char *res = nullptr;
    // Changes the channel count and the planes, which is why N and P are read after it and not
    // before.
    if (seg != pCurrSeg)
        res = ApplyMetaData(seg);
    QOR_INT64 listedSize = 0;
    const QOR_INT64 pos = res ? -1 : GetFrameFilePos(frameIndex, &listedSize);
    const QOR_INT32 N = GetNColChannels();
    const QOR_UINT32 P = GetNFilePlanes(nullptr);
    if (!res && (P < 1))
        res = "Invalid plane format";
    if (!res && (pixelFormat == PACKM_UNDEF || pixelFormat > PACKM_GROUPPACK))
        res = "Invalid packing mode";
    /* The planes described must be exactly the channels of the model. */
    if (!res) {
        QOR_INT64 total = 0;
        for (QOR_UINT32 p = 0; p < P; ++p) {
            QOR_INT32 n = GetNChannelsInPlane(static_cast<QOR_INT32>(p), nullptr);
            res = CheckPlane(this, GetPlaneBaseChannel(static_cast<QOR_INT32>(p), nullptr), n);
            if (res)
                break;
            total += n;
        }
        if (!res && total != N)
            res = "Invalid plane format";
    }
    /* The frame decoded must lie inside the frame listed for it, so planes never outgrow the file. */
    if (!res && GetFrameSize(nullptr) > listedSize)
        res = "Invalid frame size";
    if (!res && (pos < 0 || fseeko(f, pos, SEEK_SET) != 0))
        res = "Invalid image data offset";

    for (QOR_UINT32 p = 0; !res && p < P; ++p) {
        const QOR_INT32 n = GetNChannelsInPlane(static_cast<QOR_INT32>(p), nullptr);
        const QOR_INT32 b = GetPlaneBaseChannel(static_cast<QOR_INT32>(p), nullptr);
        // Planes from an earlier frame are reused; ApplyMetaData has dropped them if their number
        // or size changed.
        for (QOR_INT32 k = 0; k < n && !res; ++k) {
            COLCHANNEL &c = chnl[b + k];
            const QOR_INT64 samples = PlaneSamples(c.chnlWidth, c.chnlHeight);
            if (samples <= 0) {
                res = "Invalid plane format";
            } else if (!c.data) {
                c.data = new (std::nothrow) PIXEL[static_cast<size_t>(samples)];
                if (!c.data)
                    res = "Out of memory";
            }
        }
        const QOR_INT64 ls = GetLineSize(static_cast<QOR_INT32>(p), nullptr);
        if (!res && ls <= 0)
            res = "Invalid plane format";
        if (!res && !EnsureLineBuffer(ls))
            res = "Out of memory";
        const QOR_INT32 w = chnl[b].chnlWidth;
        const QOR_INT32 g = pixelFormatParam[p > 3 ? 3 : p] <= 0 ? 1 : pixelFormatParam[p > 3 ? 3 : p];
        for (QOR_INT32 y = 0; !res && y < chnl[b].chnlHeight; ++y) {
            if (std::fread(lineBuf, 1, static_cast<size_t>(ls), f) != static_cast<size_t>(ls)) {
                res = "Error reading file";
                break;
            }
            const QOR_INT64 rowOff = static_cast<QOR_INT64>(y) * w;
            if (pixelFormat == PACKM_GROUPPACK) {
                // A new bit reader for each row starts at the first byte of the line, so padding
                // at the end of the row before has no effect.
                CBitStreamRW bs;
                bs.SetPos(lineBuf);
                QOR_INT64 count = 0;
                for (QOR_INT32 x = 0; x < w; ++x)
                    for (QOR_INT32 k = 0; k < n; ++k) {
                        COLCHANNEL &c = chnl[b + k];
                        const QOR_INT8 d = static_cast<QOR_INT8>(c.bitDepth);
                        c.data[rowOff + x] = c.isSigned ? bs.ReadBitsSig(d) : static_cast<PIXEL>(bs.ReadBitsUns(d));
                        // Groups are counted over the samples of the whole row, across channels
                        // and pixels, just as LineSizeOf sizes them.
                        if (++count % g == 0)
                            bs.AdvanceToByteBoundary();
                    }
            } else {
                const QOR_UINT8 *q = lineBuf;
                for (QOR_INT32 x = 0; x < w; ++x)
                    for (QOR_INT32 k = 0; k < n; ++k) {
                        COLCHANNEL &c = chnl[b + k];
                        const int cb = ContainerBytes(c.bitDepth);
                        const QOR_UINT64 raw = LoadLE(q, cb);
                        q += cb;
                        QOR_INT64 v;
                        // Right-justified samples use the container as it is, the sign coming from
                        // its top bit. Left-justified ones are shifted down: 0xFFC0 at 10 bits in
                        // 2 bytes gives 0x3FF unsigned, or -1 signed.
                        if (pixelFormat == PACKM_UNPACKEDR) {
                            v = c.isSigned ? SignExtend(raw, 8 * cb) : static_cast<QOR_INT64>(raw);
                        } else {
                            const int shift = 8 * cb - c.bitDepth;
                            v = c.isSigned ? (SignExtend(raw, 8 * cb) >> shift) : static_cast<QOR_INT64>(raw >> shift);
                        }
                        c.data[rowOff + x] = static_cast<PIXEL>(v);
                    }
            }
        }
    }
    // An error part way through would leave a mix of old and new rows, so the planes are dropped
    // altogether.
    if (res)
        UnloadData();
    return res;
}

/* ---------------------------------------------------------------- writing */

const char *CImageNrv::GetSaveFormat(NRVSAVEFORMAT *pFmt, CImageBase *pIm) {
    if (!pFmt)
        return nullptr;
    // Starts from a plain layout: right-justified samples, one channel per plane, no line padding
    // and no metadata of its own. The image is referenced, so it must outlive the format.
    std::memset(pFmt, 0, sizeof(*pFmt));
    pFmt->pixelFormat = PACKM_UNPACKEDR;
    for (auto &p : pFmt->planeFormat)
        p = 1;
    pFmt->lineAlign = 1;
    pFmt->pMD = nullptr;
    pFmt->pImData = pIm;
    return nullptr;
}

// Copies the packing, planes and alignment that pIm describes itself with. pMD points into the
// current segment of pIm and goes stale when that segment is unloaded.
const char *CImageNrv::GetSaveFormat(NRVSAVEFORMAT *pFmt, CImageNrv *pIm) {
    if (!pFmt)
        return nullptr;
    std::memset(pFmt, 0, sizeof(*pFmt));
    pFmt->pImData = pIm;
    if (!pIm)
        return nullptr;
    pFmt->pixelFormat = pIm->pixelFormat;
    std::memcpy(pFmt->pixelFormatParam, pIm->pixelFormatParam, sizeof(pFmt->pixelFormatParam));
    const QOR_UINT32 P = pIm->GetNFilePlanes(nullptr);
    for (QOR_UINT32 p = 0; p < P && p < 4; ++p)
        pFmt->planeFormat[p] = static_cast<QOR_INT8>(pIm->GetNChannelsInPlane(static_cast<QOR_INT32>(p), nullptr));
    pFmt->lineAlign = pIm->pCurrSeg ? pIm->pCurrSeg->meta.GetMetaInt("LINE_ALIGN", 1, 0, false) : 1;
    pFmt->pMD = pIm->pCurrSeg ? &pIm->pCurrSeg->meta : nullptr;
    return nullptr;
}

// Checks the image, opens the file and hands back a context; the segment itself is started by the
// first step that follows. A format passed as pExtra is kept by pointer and has to stay alive
// until the save ends.
const char *CImageNrv::SaveFileStart(const char *filename, void *pExtra, void **pSC) {
    if (pSC)
        *pSC = nullptr;
    NRVSAVEFORMAT *fmt = static_cast<NRVSAVEFORMAT *>(pExtra);
    CImageBase *im = SaveImage(fmt);
    if (!im->IsHeaderLoaded() || !im->IsDataLoaded())
        return "No image data to save";
    // An image that never came from an NRV file has no segment, so it gets an empty one to carry
    // its metadata.
    if (!pSegInfo && !AddNewSegment(0))
        return "Out of memory";
    // Larger sizes would be cut to two digits in the metadata, and the file would then describe a
    // different packing from the one used.
    if (fmt && fmt->pixelFormat == PACKM_GROUPPACK)
        for (QOR_UINT32 p = 0; p < GetNFilePlanes(fmt); ++p)
            if (fmt->pixelFormatParam[p] > kMaxGroupSize)
                return "Invalid group packing value";
    if (!filename || !pSC)
        return "Error creating file";
    NRVSAVECONTEXT *ctx = new (std::nothrow) NRVSAVECONTEXT;
    if (!ctx)
        return "Out of memory";
    ctx->f = QOR_CreateSeekableFile(filename, "wb");
    if (!ctx->f) {
        delete ctx;
        return "Error creating file";
    }
    ctx->path = filename;
    ctx->failed = false;
    // Here -1 marks a section that is not written yet; SaveNrvSegmentEnd refuses to finish while
    // it finds one.
    for (auto &e : ctx->soTableSave)
        e = -1;
    ctx->seg.segmentOffset = 0;
    ctx->segmentStarted = false;
    if (fmt) {
        ctx->pExtra = fmt;
    } else {
        /* Without a format the image saves itself as it describes itself; lines and metadata use this one. */
        GetSaveFormat(&ctx->ownFormat, this);
        if (ctx->ownFormat.pixelFormat == PACKM_UNDEF)
            ctx->ownFormat.pixelFormat = PACKM_UNPACKEDR;
        // A plane description that does not fit the image is replaced by one channel per plane.
        if (!CheckValidMetaPlaneFormat(nullptr))
            for (auto &p : ctx->ownFormat.planeFormat)
                p = 1;
        ctx->pExtra = &ctx->ownFormat;
    }
    *pSC = ctx;
    return nullptr;
}

// Writes 64 zero bytes to hold the place of the header, since the offsets and sizes are not known
// until the sections are written. SaveNrvSegmentEnd comes back to fill them in.
const char *CImageNrv::SaveNrvSegmentStart(NRVSAVECONTEXT *ctx) {
    static const char zeros[kHeaderSize] = {0};
    ctx->seg.segmentOffset = ftello(ctx->f);
    if (ctx->seg.segmentOffset < 0 || std::fwrite(zeros, 1, kHeaderSize, ctx->f) != kHeaderSize)
        return kWriteError;
    ctx->seg.segmentSize = 0;
    ctx->seg.Nframes = 0;
    for (auto &e : ctx->soTableSave)
        e = -1;
    ctx->segmentStarted = true;
    return nullptr;
}

// Takes the metadata for the segment from the format or else from the current segment, finishes
// the open segment if it has content, and starts the next one. Callers writing several segments
// call it between them; for the first one the save steps do it on demand.
const char *CImageNrv::StartSegment(void *pSC, bool, bool) {
    NRVSAVECONTEXT *ctx = static_cast<NRVSAVECONTEXT *>(pSC);
    if (!ctx)
        return "Internal error";
    CMetaData *src = ctx->pExtra && ctx->pExtra->pMD ? ctx->pExtra->pMD : (pCurrSeg ? &pCurrSeg->meta : nullptr);
    // A format may point at the context's own metadata, and that must not be copied onto itself.
    if (src != &ctx->seg.meta) {
        if (src)
            ctx->seg.meta.CopyFrom(src);
        else
            ctx->seg.meta.Unload();
    }
    // The size stays 0 until metadata or a frame is written, so it tells a segment in use from a
    // bare placeholder.
    if (ctx->segmentStarted && ctx->seg.segmentSize > 0) {
        const char *res = SaveNrvSegmentEnd(ctx);
        if (res)
            return res;
    } else if (ctx->segmentStarted) {
        return nullptr; /* the placeholder of this still empty segment is already written */
    }
    return SaveNrvSegmentStart(ctx);
}

namespace {

/* One step of a save into the current segment, which is started first when it is not yet. */
template <class Step> const char *SegmentStep(CImageNrv *im, void *pSC, Step step) {
    NRVSAVECONTEXT *ctx = static_cast<NRVSAVECONTEXT *>(pSC);
    return imageio::SaveStep(
        ctx,
        [&]() -> const char * {
            if (!ctx)
                return "Internal error";
            // Starting on demand lets a caller go from SaveFileStart straight to the header.
            if (!ctx->segmentStarted) {
                const char *res = im->StartSegment(ctx);
                if (res)
                    return res;
            }
            return step(ctx);
        },
        kWriteError);
}

} // namespace

const char *CImageNrv::SaveFileHeader(void *pSC) {
    return SegmentStep(this, pSC, [&](NRVSAVECONTEXT *ctx) -> const char * {
        // The items are rebuilt in a copy, so the metadata kept in the context stays as the source
        // gave it.
        CMetaData copy;
        if (!copy.CopyFrom(&ctx->seg.meta))
            return "Out of memory";
        RebuildBaseMetaData(ctx->pExtra, &copy);
        return SaveNrvMetaData(ctx, &copy);
    });
}

// Writes one name=value line per item and records where the section lies.
const char *CImageNrv::SaveNrvMetaData(NRVSAVECONTEXT *ctx, CMetaData *pMD) {
    CImageBase *im = SaveImage(ctx->pExtra);
    if (!GetColorModelInfo(im->colorModel))
        return "Invalid color model";
    const QOR_INT64 start = ftello(ctx->f);
    if (start < 0)
        return kWriteError;
    // Table offsets count from the start of the segment, which is how LoadNrvSegmentHeader reads
    // them.
    ctx->soTableSave[SOTE_METAOFFS] = start - ctx->seg.segmentOffset;
    for (MDITEM *it = pMD->list; it; it = it->next) {
        if (IsDropped(it->name))
            continue;
        if (std::fprintf(ctx->f, "%s=%s\n", it->name, it->sVal) < 0)
            return kWriteError;
    }
    const QOR_INT64 end = ftello(ctx->f);
    if (end < 0)
        return kWriteError;
    ctx->soTableSave[SOTE_METASIZE] = end - start;
    // Besides the length this marks the segment as used for StartSegment, and it is where
    // SaveNrvSegmentEnd puts the stream when it is done.
    ctx->seg.segmentSize = end - ctx->seg.segmentOffset;
    return nullptr;
}

const char *CImageNrv::SaveFileData(void *pSC) {
    return SegmentStep(this, pSC, [&](NRVSAVECONTEXT *ctx) { return SaveNrvFrameData(ctx); });
}

// Appends one frame to the open segment; repeated calls make a video. The loops mirror those in
// LoadFileData, so a change to the layout has to be made in both.
const char *CImageNrv::SaveNrvFrameData(NRVSAVECONTEXT *ctx) {
    NRVSAVEFORMAT *fmt = ctx->pExtra;
    CImageBase *im = SaveImage(fmt);
    const QOR_UINT32 P = GetNFilePlanes(fmt);
    if (P < 1)
        return "Invalid plane format";
    if (!GetColorModelInfo(im->colorModel))
        return "Invalid color model";
    const PACKM_xxx packing = GetPacking(fmt);
    if (packing == PACKM_UNDEF || packing > PACKM_GROUPPACK)
        return "Invalid packing mode";
    if (!im->IsDataLoaded())
        return "No image data to save";
    // The planes are checked together before the first byte goes out, so a bad description leaves
    // no partial frame.
    for (QOR_UINT32 p = 0; p < P; ++p) {
        const char *res = CheckPlane(im, GetPlaneBaseChannel(static_cast<QOR_INT32>(p), fmt),
                                     GetNChannelsInPlane(static_cast<QOR_INT32>(p), fmt));
        if (res)
            return res;
    }
    const QOR_INT64 start = ftello(ctx->f);
    if (start < 0)
        return kWriteError;
    // The first frame fixes the start of the pixel section; later frames leave it alone.
    if (ctx->soTableSave[SOTE_PIXELSOFFS] == -1)
        ctx->soTableSave[SOTE_PIXELSOFFS] = start - ctx->seg.segmentOffset;

    for (QOR_UINT32 p = 0; p < P; ++p) {
        const QOR_INT32 n = GetNChannelsInPlane(static_cast<QOR_INT32>(p), fmt);
        const QOR_INT32 b = GetPlaneBaseChannel(static_cast<QOR_INT32>(p), fmt);
        const QOR_INT64 ls = GetLineSize(static_cast<QOR_INT32>(p), fmt);
        if (ls <= 0)
            return "Invalid plane format";
        if (!EnsureLineBuffer(ls))
            return "Out of memory";
        const QOR_INT32 w = im->chnl[b].chnlWidth;
        const QOR_INT32 gs = GetGroupSize(static_cast<QOR_INT32>(p), fmt);
        const QOR_INT32 g = gs <= 0 ? 1 : gs;
        for (QOR_INT32 y = 0; y < im->chnl[b].chnlHeight; ++y) {
            // Padding bits and alignment bytes are not written by the loops below, so without this
            // they would carry remains of the previous row.
            std::memset(lineBuf, 0, static_cast<size_t>(ls));
            const QOR_INT64 rowOff = static_cast<QOR_INT64>(y) * w;
            if (packing == PACKM_GROUPPACK) {
                CBitStreamRW bs;
                bs.SetPos(lineBuf);
                QOR_INT64 count = 0;
                for (QOR_INT32 x = 0; x < w; ++x)
                    for (QOR_INT32 k = 0; k < n; ++k) {
                        const COLCHANNEL &c = im->chnl[b + k];
                        bs.WriteBitsSig(c.data[rowOff + x], static_cast<QOR_INT8>(c.bitDepth));
                        if (++count % g == 0)
                            bs.AdvanceToByteBoundary();
                    }
            } else {
                QOR_UINT8 *q = lineBuf;
                for (QOR_INT32 x = 0; x < w; ++x)
                    for (QOR_INT32 k = 0; k < n; ++k) {
                        const COLCHANNEL &c = im->chnl[b + k];
                        const int cb = ContainerBytes(c.bitDepth);
                        // The sample is limited to its range before the left shift: 1023 at 10
                        // bits becomes 0xFFC0 in its 2 bytes.
                        QOR_UINT64 v =
                            static_cast<QOR_UINT64>(static_cast<QOR_INT64>(ClipSample(c.data[rowOff + x], c)));
                        if (packing == PACKM_UNPACKEDL)
                            v <<= (8 * cb - c.bitDepth);
                        StoreLE(q, v, cb);
                        q += cb;
                    }
            }
            if (std::fwrite(lineBuf, 1, static_cast<size_t>(ls), ctx->f) != static_cast<size_t>(ls))
                return kWriteError;
        }
    }
    const QOR_INT64 end = ftello(ctx->f);
    if (end < 0)
        return kWriteError;
    // Measured from the start of the section, so it grows with each frame. The reader works out
    // the number of frames from this size.
    ctx->soTableSave[SOTE_PIXELSSIZE] = end - ctx->seg.segmentOffset - ctx->soTableSave[SOTE_PIXELSOFFS];
    ctx->seg.segmentSize = end - ctx->seg.segmentOffset;
    ctx->seg.Nframes++;
    return nullptr;
}

// Completes the segment by writing the real header over the placeholder, which needs both sections
// to be present.
const char *CImageNrv::SaveNrvSegmentEnd(NRVSAVECONTEXT *ctx) {
    if (ctx->soTableSave[SOTE_METAOFFS] == -1)
        return "Meta data not saved";
    if (ctx->soTableSave[SOTE_PIXELSOFFS] == -1)
        return "Pixel data not saved";
    char hdr[kHeaderSize + 1];
    // Four entries of a blank and 13 zero-padded digits bring the text to 64 characters. A number
    // with more digits makes the length differ from kHeaderSize, and the save fails.
    int n = std::snprintf(hdr, sizeof(hdr), "NRV1\n%02d", 4);
    for (int i = 0; i < 4; ++i)
        n += std::snprintf(hdr + n, sizeof(hdr) - static_cast<size_t>(n), " %013lld",
                           static_cast<long long>(ctx->soTableSave[i]));
    n += std::snprintf(hdr + n, sizeof(hdr) - static_cast<size_t>(n), "\n");
    // The last seek returns to the end of the segment, where a following one begins.
    if (n != kHeaderSize || fseeko(ctx->f, ctx->seg.segmentOffset, SEEK_SET) != 0 ||
        std::fwrite(hdr, 1, kHeaderSize, ctx->f) != kHeaderSize ||
        fseeko(ctx->f, ctx->seg.segmentOffset + ctx->seg.segmentSize, SEEK_SET) != 0)
        return kWriteError;
    ctx->segmentStarted = false;
    return nullptr;
}

// Success deletes the context. After an error it still exists, and the caller has to pass it to
// SaveFileAbort or, if a section was missing, may write that section and try again.
const char *CImageNrv::SaveFileEnd(void *pSC) {
    NRVSAVECONTEXT *ctx = static_cast<NRVSAVECONTEXT *>(pSC);
    if (!ctx)
        return "Internal error";
    if (!ctx->f)
        return kWriteError; /* ended already, and failed */
    const char *res = SaveNrvSegmentEnd(ctx);
    if (res && std::strcmp(res, kWriteError) != 0)
        return res; /* nothing written yet: the file stays open for the caller to go on or abort */
    /* Data that did not reach the file is a failure that keeps the context, like any other; the partial file goes. */
    if (!imageio::EndOutput(&ctx->f, ctx->path, ctx->failed || res))
        return QOR_ReplaceFailed() ? imageio::kReplaceError : kWriteError;
    delete ctx;
    return nullptr;
}

void CImageNrv::SaveFileAbort(void *pSC) { imageio::AbortSave(static_cast<NRVSAVECONTEXT *>(pSC)); }

// Brings the items that describe the layout in line with the image and leaves unrelated ones
// alone. pMD is updated if given, then the metadata of the format, then that of the current
// segment.
void CImageNrv::RebuildBaseMetaData(NRVSAVEFORMAT *pFormat, CMetaData *pMD) {
    CMetaData *md = pMD ? pMD : (pFormat && pFormat->pMD ? pFormat->pMD : (pCurrSeg ? &pCurrSeg->meta : nullptr));
    CImageBase *im = SaveImage(pFormat);
    const COLORMODELINFO *info = GetColorModelInfo(im->colorModel);
    if (!md || !info)
        return;
    md->UpdateInt("WIDTH", im->width, IFEX_REPLACE);
    md->UpdateInt("HEIGHT", im->height, IFEX_REPLACE);
    md->UpdateStr("COLOUR_FORMAT", kColourNames[im->colorModel], IFEX_REPLACE);

    const SubsRow *row = nullptr;
    bool onlySampling = false;
    if (im->colorModel == CM_RGGB) {
        for (const auto &r : kBayerRows)
            if (r.mode == im->subsMode)
                row = &r;
        // A subsampling mode that is no Bayer order still gets the factors of 2, but no phases.
        // With SUBS_UNDEF no row is chosen and existing items stay.
        if (!row && im->subsMode != SUBS_UNDEF) {
            row = &kBayerRows[0];
            onlySampling = true;
        }
    } else if (im->colorModel == CM_YUV) {
        for (const auto &r : kYuvRows)
            if (r.mode == im->subsMode)
                row = &r;
    }
    if (row) {
        md->UpdateStr("SUBSAMPLING_HOR", row->hor, IFEX_REPLACE);
        md->UpdateStr("SUBSAMPLING_VER", row->ver, IFEX_REPLACE);
        if (row->phaseHor && !onlySampling) {
            md->UpdateStr("PHASE_OFFSET_HOR", row->phaseHor, IFEX_REPLACE);
            md->UpdateStr("PHASE_OFFSET_VER", row->phaseVer, IFEX_REPLACE);
        }
    }

    char depth[64] = "", sign[64] = "";
    for (QOR_INT32 c = 0; c < info->Nchannels; ++c) {
        size_t dl = std::strlen(depth), sl = std::strlen(sign);
        std::snprintf(depth + dl, sizeof(depth) - dl, "%s%u", c ? " " : "", im->chnl[c].bitDepth);
        std::snprintf(sign + sl, sizeof(sign) - sl, "%s%d", c ? " " : "", im->chnl[c].isSigned ? 1 : 0);
    }
    md->UpdateStr("BITDEPTH", depth, IFEX_REPLACE);
    md->UpdateStr("SIGNED", sign, IFEX_REPLACE);

    char planes[64] = "";
    // A format dictates the planes. Without one an existing PLANE_FORMAT that fits the image is
    // kept, and otherwise one channel per plane is written.
    if (pFormat) {
        const QOR_UINT32 P = GetNFilePlanes(pFormat);
        for (QOR_UINT32 p = 0; p < P && p < 4; ++p) {
            size_t l = std::strlen(planes);
            std::snprintf(planes + l, sizeof(planes) - l, "%s%d", p ? " " : "", pFormat->planeFormat[p]);
        }
        md->UpdateStr("PLANE_FORMAT", planes, IFEX_REPLACE);
    } else if (!(md->Find("PLANE_FORMAT") && CheckValidMetaPlaneFormat(nullptr))) {
        for (QOR_INT32 c = 0; c < info->Nchannels; ++c) {
            size_t l = std::strlen(planes);
            std::snprintf(planes + l, sizeof(planes) - l, "%s1", c ? " " : "");
        }
        md->UpdateStr("PLANE_FORMAT", planes, IFEX_REPLACE);
    }
    const PACKM_xxx packing = GetPacking(pFormat);
    if (packing == PACKM_UNPACKEDR) {
        md->UpdateStr("PIXEL_FORMAT", "unpackedR", IFEX_REPLACE);
    } else if (packing == PACKM_UNPACKEDL) {
        md->UpdateStr("PIXEL_FORMAT", "unpackedL", IFEX_REPLACE);
    } else if (packing == PACKM_GROUPPACK) {
        char text[128] = "grouppacked";
        const QOR_UINT32 P = GetNFilePlanes(pFormat);
        for (QOR_UINT32 p = 0; p < P && p < 4; ++p) {
            size_t l = std::strlen(text);
            /* A size of 0 or less packs as 1; written as such so that the file reads back. */
            const QOR_INT32 g = GetGroupSize(static_cast<QOR_INT32>(p), pFormat);
            std::snprintf(text + l, sizeof(text) - l, " %d", (g <= 0 ? 1 : g) % 100);
        }
        md->UpdateStr("PIXEL_FORMAT", text, IFEX_REPLACE);
    }

    md->UpdateStrFmt("SENSOR_EXPOSURE_TIME", IFEX_REPLACE, "%u", im->exposureInfo.time);
    md->UpdateDouble("SENSOR_GAIN", im->exposureInfo.gain, IFEX_REPLACE);
    // Has to come after PLANE_FORMAT is settled: without a format GetFrameSize reads that item
    // from the current segment. One size is enough for many equal frames, since the reader repeats
    // the last one.
    md->UpdateStrFmt("FRAME_SIZE", IFEX_REPLACE, "%lld", static_cast<long long>(GetFrameSize(pFormat)));
    const QOR_INT32 align = pFormat ? pFormat->lineAlign : GetLineAlign(0, nullptr);
    // The reader takes a missing LINE_ALIGN as 1, so the item is removed instead of being written
    // with no effect.
    if (align > 1)
        md->UpdateInt("LINE_ALIGN", align, IFEX_REPLACE);
    else
        DelAll(md, "LINE_ALIGN");
}

// Derives newer items from older ones. Bit depths, signs and the colour model are those of this
// object, so it must describe the same image as pMD.
void CImageNrv::UpgradeMetaData(CMetaData *pMD) {
    if (!pMD)
        return;
    const QOR_INT32 iso = pMD->GetMetaInt("ISO_GAIN", 0, 0, false);
    if (pMD->Find("ISO_GAIN") && iso > 0) {
        pMD->UpdateInt("SENSOR_BASE_ISO", 100, IFEX_FAIL);
        // Read back after the update, so that the value now stored is the one used: a base of 100
        // and an ISO_GAIN of 2 give 200.
        const double base = pMD->GetMetaDouble("SENSOR_BASE_ISO", 100.0, 0, false);
        pMD->UpdateInt("CAPTURE_ISO", static_cast<int>(std::trunc(base * iso)), IFEX_FAIL);
    }
    if (pMD->Find("SENSOR_DENSITY") && pMD->Find("SENSOR_PIXEL_SIZE")) {
        // Pixel size less dead space, times density: 3, 0.5 and 1000 give 2500.
        const double w = (pMD->GetMetaDouble("SENSOR_PIXEL_SIZE", 1.0, 0, false) -
                          pMD->GetMetaDouble("SENSOR_PIXEL_DEAD_SPACE", 0.0, 0, false)) *
                         pMD->GetMetaDouble("SENSOR_DENSITY", 0.0, 0, false);
        if (w > 1)
            pMD->UpdateDouble("SENSOR_WELL_DEPTH", w, IFEX_FAIL);
    }
    const QOR_INT32 N = GetNColChannels();
    if ((pMD->Find("GAMMA_BLACK_POINT") || pMD->Find("GAMMA_WHITE_POINT")) &&
        (!pMD->Find("CHANNEL_DISPLAY_MIN") || !pMD->Find("CHANNEL_DISPLAY_MAX")) && N > 0) {
        const bool rgbLike =
            colorModel == CM_RGB || colorModel == CM_RGBA || colorModel == CM_RGGB || colorModel == CM_RGBW;
        // The gamma points are given for a single channel: the second one for RGB-like models,
        // otherwise the first.
        const QOR_INT32 ref = rgbLike && N > 1 ? 1 : 0;
        const int r = chnl[ref].bitDepth;
        const bool s = chnl[ref].isSigned;
        const double black = pMD->GetMetaDouble("GAMMA_BLACK_POINT", s ? -std::ldexp(1.0, r - 1) : 0.0, 0, false);
        const double white =
            pMD->GetMetaDouble("GAMMA_WHITE_POINT", s ? std::ldexp(1.0, r - 1) - 1 : std::ldexp(1.0, r) - 1, 0, false);
        if (black != 0 || white != 0) {
            // Noted before the loop, because appending the value for channel 0 creates the item
            // and a test inside the loop would then stop the other channels.
            const bool needMin = !pMD->Find("CHANNEL_DISPLAY_MIN"), needMax = !pMD->Find("CHANNEL_DISPLAY_MAX");
            for (QOR_INT32 c = 0; c < N; ++c) {
                const int d = chnl[c].bitDepth;
                // Carries the points over to the depth of each channel: a white of 1023 at 10 bits
                // becomes 1023 * 4 = 4092 at 12 bits.
                const double scale = std::ldexp(1.0, d - r);
                if (needMin)
                    pMD->UpdateStrFmt("CHANNEL_DISPLAY_MIN", IFEX_APPEND, "%lld",
                                      static_cast<long long>(std::trunc(black * scale)));
                if (needMax)
                    pMD->UpdateStrFmt("CHANNEL_DISPLAY_MAX", IFEX_APPEND, "%lld",
                                      static_cast<long long>(std::trunc(white * scale)));
            }
        }
    }
    static const char *const kPhase[2][2] = {{"HOR_PHASE_OFFSET", "PHASE_OFFSET_HOR"},
                                             {"VER_PHASE_OFFSET", "PHASE_OFFSET_VER"}};
    // If the new name is already there it is kept and the old item deleted; otherwise the item is
    // renamed.
    for (const auto &ph : kPhase) {
        if (!pMD->Find(ph[0]))
            continue;
        if (pMD->Find(ph[1]))
            DelAll(pMD, ph[0]);
        else
            pMD->Rename(ph[0], ph[1]);
    }
    pMD->Rename("NOMINAL_RANGE", "CHANNEL_NOMINAL_RANGE");
    if (pMD->Find("CHANNEL_NOMINAL_RANGE")) {
        // The values come as pairs of minimum and maximum per channel, as fractions of 2 to the
        // bit depth. At 8 bits 0.0625 and 0.9 become 16 and 230, with the fraction cut off. The
        // old item goes once both lists are done.
        const QOR_INT32 m = pMD->GetMetaValCount("CHANNEL_NOMINAL_RANGE");
        const QOR_INT32 nc = N < 4 ? N : 4;
        if (!pMD->Find("CHANNEL_FULL_MIN") && m > 1)
            for (QOR_INT32 c = 0; c < nc && 2 * c + 1 < m; ++c)
                pMD->UpdateStrFmt(
                    "CHANNEL_FULL_MIN", IFEX_APPEND, "%lld",
                    static_cast<long long>(std::trunc(std::ldexp(1.0, chnl[c].bitDepth) *
                                                      pMD->GetMetaDouble("CHANNEL_NOMINAL_RANGE", 0.0, 2 * c, false))));
        if (!pMD->Find("CHANNEL_FULL_MAX") && m > 0)
            for (QOR_INT32 c = 0; c < nc && 2 * c < m; ++c)
                pMD->UpdateStrFmt("CHANNEL_FULL_MAX", IFEX_APPEND, "%lld",
                                  static_cast<long long>(
                                      std::trunc(std::ldexp(1.0, chnl[c].bitDepth) *
                                                 pMD->GetMetaDouble("CHANNEL_NOMINAL_RANGE", 0.0, 2 * c + 1, true))));
        DelAll(pMD, "CHANNEL_NOMINAL_RANGE");
    }
}

/* ---------------------------------------------------------------- segments, conversion */

NRVSEGMENTINFO *CImageNrv::NewSegment() { return new (std::nothrow) NRVSEGMENTINFO; }

// Takes over pSeg and appends it to the list; a null is ignored. Any next pointer it had is cut.
void CImageNrv::AddSegment(NRVSEGMENTINFO *pSeg) {
    if (!pSeg)
        return;
    DropSegmentIndex();
    pSeg->next = nullptr;
    if (!pSegInfo) {
        pSegInfo = pSeg;
        return;
    }
    NRVSEGMENTINFO *s = pSegInfo;
    while (s->next)
        s = s->next;
    s->next = pSeg;
}

// The new segment also becomes the current one, which the save code and ConvertFrom rely on for
// metadata. False means memory ran out.
bool CImageNrv::AddNewSegment(QOR_INT32 Nframes) {
    NRVSEGMENTINFO *s = NewSegment();
    if (!s)
        return false;
    s->Nframes = Nframes;
    AddSegment(s);
    pCurrSeg = s;
    return true;
}

// After the base class has converted the pixels, takes over packing and metadata from the source.
// A nonzero result of the base is passed on, as is that of a mere check, and 2 reports that no
// segment could be created.
QOR_INT32 CImageNrv::ConvertFrom(CImageNrv *pSrc, colorModelEnum newColorModel, subsamplingModeEnum newSubsMode,
                                 bool onlyCheckIfAvail) {
    const QOR_INT32 r = CImageBase::ConvertFrom(pSrc, newColorModel, newSubsMode, onlyCheckIfAvail);
    if (r != 0 || onlyCheckIfAvail)
        return r;
    pixelFormat = pSrc->pixelFormat;
    std::memcpy(pixelFormatParam, pSrc->pixelFormatParam, sizeof(pixelFormatParam));
    if (!pSegInfo && !AddNewSegment(0))
        return 2;
    if (pSrc->pCurrSeg)
        pCurrSeg->meta.CopyFrom(&pSrc->pCurrSeg->meta);
    else
        pCurrSeg->meta.Unload();
    // The copied items still describe the source, so size, colour format and layout are written
    // anew for the converted image.
    RebuildBaseMetaData(nullptr, nullptr);
    return 0;
}

// Exchanges image, packing and segments. The index arrays of both sides point into the lists they
// had before, so both are dropped and rebuilt on the next lookup. The line buffer is mere scratch
// space and stays where it is.
void CImageNrv::SwapWith(CImageNrv *pOther) {
    if (!pOther || pOther == this)
        return;
    CImageBase::SwapWith(pOther);
    std::swap(pixelFormat, pOther->pixelFormat);
    for (int i = 0; i < 4; ++i)
        std::swap(pixelFormatParam[i], pOther->pixelFormatParam[i]);
    std::swap(pSegInfo, pOther->pSegInfo);
    std::swap(pCurrSeg, pOther->pCurrSeg);
    DropSegmentIndex();
    pOther->DropSegmentIndex();
}
