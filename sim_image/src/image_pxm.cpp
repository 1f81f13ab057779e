/*
 * Loads and saves PPM and PGM images in their binary and text forms. LoadFileHeader parses the
 * header, keeps comments as metadata and settles the colour model from the file type, a "CFA"
 * comment and the caller's wishes; LoadFileData then reopens the file and splits its rows into
 * planes. A Bayer image is stored either as its full mosaic or as pixels holding one sample per
 * channel. On save, SaveFileHeader must run before SaveFileData, because it sets the maxVal that
 * decides between one and two bytes per sample.
 */
#include "image_pxm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "image_file_io.h"
#include "image_formats.h"

namespace {

/* Bayer 2x2 layouts: cell width, cell height, then the channel at (0,0), (0,1), (1,0), (1,1). */
const QOR_INT8 bayerLayout2x2_0123[6] = {2, 2, 0, 1, 2, 3};
// Channels 0 and 3 are red and blue, 1 is the green in red rows and 2 the green in blue rows. GRBG
// therefore starts with 1, 0 and has 3, 2 below.
const QOR_INT8 bayerLayout2x2_1032[6] = {2, 2, 1, 0, 3, 2};
const QOR_INT8 bayerLayout2x2_2301[6] = {2, 2, 2, 3, 0, 1};
const QOR_INT8 bayerLayout2x2_3210[6] = {2, 2, 3, 2, 1, 0};

// The null result for other patterns doubles as the test for whether Bayer-cell mode is possible.
const QOR_INT8 *BayerLayout(SUBS_xxx subs) {
    switch (subs) {
    case SUBS_RGGB:
        return bayerLayout2x2_0123;
    case SUBS_GRBG:
        return bayerLayout2x2_1032;
    case SUBS_GBRG:
        return bayerLayout2x2_2301;
    case SUBS_BGGR:
        return bayerLayout2x2_3210;
    default:
        return nullptr;
    }
}

// Indexed by file type, so the order must follow pxmTypeEnum: P6 and P3 are binary and text PPM,
// P5 and P2 binary and text PGM. Slot 0 belongs to the undefined type and is skipped when
// matching.
const char kMagic[] = {0, '6', '3', '5', '2'};

/* Largest value a header number keeps; anything above is refused later in any case. */
const QOR_INT64 kNumberCap = 0xFFFFFFFFll;

/* What a save gives when its samples do not all reach the file. */
const char kWriteError[] = "Error writing image data";

bool IsText(CImagePxm::pxmTypeEnum t) { return t == PPTYPE_PPMT || t == PPTYPE_PGMT; }

} // namespace

CImagePxm::CImagePxm() : foffsetData(-1), pExtra(nullptr), pixelOnLoadResize(0), fileFormat(PPTYPE_UNDEF) {
    CImageBase::Unload();
    CImagePxm::UnloadHeader();
}

CImagePxm::~CImagePxm() {
    CImagePxm::UnloadHeader();
    CImageBase::UnloadData();
    meta.Unload();
}

// An foffsetData of -1 makes LoadFileData refuse to run. The metadata is not cleared here, so the
// destructor and LoadFileHeader unload it themselves.
void CImagePxm::UnloadHeader() {
    foffsetData = -1;
    pixelOnLoadResize = 0;
    fileFormat = PPTYPE_UNDEF;
    pExtra = nullptr;
    CImageBase::UnloadHeader();
}

// Called with the '#' already read; consumes the rest of the line and stores it as a name and a
// value, so "# CFA RGGB" becomes item "CFA" with value "RGGB". The buffer is allocated at the
// first comment and reused for later ones; LoadFileHeader frees it.
void CImagePxm::ParseComment(FILE *f, char **ppMetaItemBuf) {
    if (!*ppMetaItemBuf)
        *ppMetaItemBuf = static_cast<char *>(std::malloc(MAX_COMMENT));
    char *buf = *ppMetaItemBuf;
    QOR_INT32 n = 0;
    int ch;
    // The line is read to its end even if it is too long for the buffer or the buffer could not be
    // allocated, so header parsing goes on at the right place.
    while ((ch = getc(f)) != EOF && ch != '\n')
        if (buf && n < MAX_COMMENT - 1)
            buf[n++] = static_cast<char>(ch);
    if (!buf)
        return;
    buf[n] = '\0';
    const char *p = buf;
    while (*p == ' ')
        ++p;
    const char *name = p;
    while (*p && *p != ' ')
        ++p;
    // A comment of a single word has no value and is dropped.
    const QOR_INT32 nameLen = static_cast<QOR_INT32>(p - name);
    if (*p != ' ' || nameLen == 0)
        return;
    while (*p == ' ')
        ++p;
    if (!*p)
        return;
    // A repeated name is appended after a line break. Two "CFA" comments therefore join into a
    // text that matches none of the known orders.
    meta.Add(name, nameLen, p, static_cast<QOR_INT32>(std::strlen(p)), IFEX_APPEND, "\n");
}

// pExtraIn may be null, in which case the file type alone decides the colour model. The file is
// closed again before the geometry is set up, and a failure leaves neither header nor metadata
// behind.
const char *CImagePxm::LoadFileHeader(const char *filename, void *pExtraIn) {
    CImageBase::Unload();
    /* Items of an earlier file would join those of this one (and spoil its "CFA" order). */
    meta.Unload();
    FILE *f = filename ? QOR_OpenRegularFile(filename, "rb") : nullptr;
    if (!f)
        return "Error opening file";
    char *commentBuf = nullptr;
    const char *res = nullptr;
    QOR_INT64 nums[3] = {0, 0, 0};
    pxmTypeEnum type = PPTYPE_UNDEF;
    int ch = getc(f);
    if (ch != 'P') {
        res = "Invalid file header";
    } else {
        ch = getc(f);
        for (int t = 1; t <= 4; ++t)
            if (ch == kMagic[t])
                type = static_cast<pxmTypeEnum>(t);
        if (type == PPTYPE_UNDEF)
            res = "Unrecognized PPM/PGM format";
    }
    // Reads width, height and maxval in that order, with blanks and comments allowed before them.
    for (int i = 0; i < 3 && !res; ++i) {
        for (;;) {
            ch = getc(f);
            if (ch == '#')
                ParseComment(f, &commentBuf);
            else if (ch == EOF || !std::isspace(ch))
                break;
        }
        if (ch == EOF) {
            res = "Incomplete file";
        } else if (!std::isdigit(ch)) {
            res = "Invalid file header (number expected)";
        } else {
            QOR_INT64 v = 0;
            while (ch != EOF && std::isdigit(ch)) {
                // Once past the cap the value stops growing while its digits are still consumed,
                // so it cannot overflow. Eleven nines stay at 9999999999, which the later range
                // checks refuse.
                if (v <= kNumberCap)
                    v = v * 10 + (ch - '0');
                ch = getc(f);
            }
            // The character after the number goes back, as it may start a comment or be the one
            // blank that separates maxval from the data.
            if (ch != EOF)
                ungetc(ch, f);
            nums[i] = v;
        }
    }
    if (!res) {
        // Exactly one blank is taken after maxval. Skipping more would eat binary samples, whose
        // bytes may look like blanks, such as 10 for a line feed.
        while ((ch = getc(f)) == '#')
            ParseComment(f, &commentBuf);
        if (ch == EOF || !std::isspace(ch))
            res = "Invalid file format (space expected before data)";
    }
    QOR_INT64 offset = res ? -1 : ftello(f);
    std::fclose(f);
    std::free(commentBuf);
    // The format stores a sample in two bytes at most.
    if (!res && nums[2] > 65535)
        res = "Invalid maxval in header";
    /* Sizes come from the file: refuse what no plane can be made of before anything is sized from them. */
    if (!res && (!imageio::ValidSize(nums[0], nums[1]) || offset < 0 || offset > 0x7FFFFFFF))
        res = "Invalid file header";

    const PXMLOADFORMAT *lf = static_cast<const PXMLOADFORMAT *>(pExtraIn);
    if (!res) {
        fileFormat = type;
        // The cast cannot lose bits, as larger offsets were refused above.
        foffsetData = static_cast<QOR_INT32>(offset);
        // Keeps the caller's pointer. The format must stay alive until LoadFileData has read
        // useBayerCells from it.
        pExtra = pExtraIn;
        width = static_cast<QOR_INT32>(nums[0]);
        height = static_cast<QOR_INT32>(nums[1]);
        const QOR_INT64 maxval = nums[2];
        QOR_INT32 bd = 1;
        // Finds the smallest depth that holds maxval: 255 gives 8, 256 gives 9, 1023 gives 10. A
        // maxval of 0 or 1 keeps depth 1.
        if (maxval > 1)
            for (bd = 2; (static_cast<QOR_INT64>(1) << bd) <= maxval; ++bd) {
            }
        const bool isSigned = bd == 16 && !(lf && lf->loadBd == LOADBD_DOWNSIZE);
        const bool grey = type == PPTYPE_PGMB || type == PPTYPE_PGMT;
        const CM_xxx fileModel = grey ? CM_GRAY : CM_RGB;

        SUBS_xxx cfa = SUBS_UNDEF;
        const char *cfaText = meta.GetMetaStr("CFA", nullptr);
        if (cfaText) {
            // The comment must match one of these exactly, in upper case. Their order must follow
            // the enum from SUBS_RGGB on, as the index is added to it.
            static const char *const kOrders[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
            for (int i = 0; i < 4; ++i)
                if (std::strcmp(cfaText, kOrders[i]) == 0)
                    cfa = static_cast<SUBS_xxx>(SUBS_RGGB + i);
        }
        CM_xxx model = fileModel;
        SUBS_xxx subs = SUBS_UNDEF;
        // Without a load format the file's own model stands and the CFA comment has no effect.
        // With one, an unforced colour file stays RGB, and an unforced grey file becomes Bayer if
        // the caller or the comment names a pattern.
        if (lf) {
            const CM_xxx force = lf->forceColorModel;
            const SUBS_xxx fs = lf->forceSubsampling;
            if (force == CM_UNDEF && !grey) {
                model = CM_RGB;
            } else if (force == CM_UNDEF) {
                if (fs != SUBS_UNDEF) {
                    model = CM_RGGB;
                    subs = fs;
                } else if (cfa != SUBS_UNDEF) {
                    model = CM_RGGB;
                    subs = cfa;
                }
            } else if (force == CM_RGGB) {
                model = CM_RGGB;
                // The caller's pattern wins over the one in the comment, and RGGB is the last
                // resort.
                subs = fs != SUBS_UNDEF ? fs : (cfa != SUBS_UNDEF ? cfa : SUBS_RGGB);
            } else if (force == CM_GRAY) {
                // Grey forced together with a pattern means a mosaic, so it is loaded as Bayer.
                if (fs != SUBS_UNDEF) {
                    model = CM_RGGB;
                    subs = fs;
                } else {
                    model = CM_GRAY;
                }
            } else if (GetColorModelInfo(force)) {
                model = force;
            } else {
                res = "Invalid color model";
            }
        }
        if (!res) {
            colorModel = model;
            subsMode = subs;
            // Read after the model and pattern are set, as the sampling depends on them.
            const QOR_INT32 xs = GetXSampling(0), ys = GetYSampling(0);
            for (QOR_INT32 c = 0; c < GetNColChannels(); ++c) {
                chnl[c].bitDepth = static_cast<QOR_UINT8>(bd);
                chnl[c].isSigned = isSigned;
                chnl[c].data = nullptr;
                chnl[c].chnlWidth = (width + xs - 1) / xs;
                chnl[c].chnlHeight = (height + ys - 1) / ys;
                // LoadFileData sizes its rows from channel 0, so a model whose channels differ in
                // sampling has to be refused.
                if (GetXSampling(c) != xs || GetYSampling(c) != ys)
                    res = "Subsampling not supported for this file type";
            }
        }
        if (!res && !imageio::SetFileName(*this, filename))
            res = "Error opening file";
    }
    if (res) {
        // UnloadHeader leaves the metadata alone, so comments gathered before the failure are
        // dropped separately.
        UnloadHeader();
        meta.Unload();
    }
    return res;
}

// LoadFileHeader gives the channels one depth, so channel 0 answers for the file. A result above 8
// means a maxval above 255 and hence two bytes per sample.
QOR_INT32 CImagePxm::BitDepthOfFile() const { return chnl[0].bitDepth; }

// Needs a successful LoadFileHeader first, which leaves the name, data offset and geometry used
// here. Text and binary rows are both decoded into samples, so the split into planes is shared.
const char *CImagePxm::LoadFileData(QOR_INT32 frameIndex) {
    if (!IsHeaderLoaded() || foffsetData < 0)
        return "File header not loaded";
    const bool text = IsText(fileFormat);
    // Text samples vary in length, so the start of a later frame cannot be computed.
    if (text && frameIndex != 0)
        return "Multiple images in this file type are not supported";
    const QOR_INT32 nch = GetNColChannels();
    if (nch < 1)
        return "Invalid color model";
    const PXMLOADFORMAT *lf = static_cast<const PXMLOADFORMAT *>(pExtra);
    const bool cells = lf && lf->useBayerCells && colorModel == CM_RGGB && BayerLayout(subsMode);
    const QOR_INT32 bps = BitDepthOfFile() > 8 ? 2 : 1;
    const QOR_INT32 cw = chnl[0].chnlWidth, chh = chnl[0].chnlHeight;
    /* Rows as stored: the full mosaic in Bayer-cell mode, else pixels of one sample per channel. */
    const QOR_INT32 rows = cells ? height : chh;
    // A 640x480 Bayer image has 480 rows of 640 samples in cell mode, else 240 rows of 320 x 4 =
    // 1280. Both make 307200 samples; with odd sizes the two counts differ.
    const QOR_INT64 rowSamples = cells ? static_cast<QOR_INT64>(width) : static_cast<QOR_INT64>(cw) * nch;
    /* Frames lie one stored frame apart, as the writer puts them. Counted in plane cells (four per Bayer cell), a
     * mosaic of odd width or height would step past the samples the writer stored. */
    const QOR_INT64 frameSamples = rowSamples * rows;

    FILE *f = QOR_OpenRegularFile(fileName, "rb");
    if (!f)
        return "Error opening file";
    const QOR_INT64 fileSize = imageio::FileSize(f);
    // With data at byte 15, frame 2 of a 640x480 grey file of 8 bits starts at 15 + 2 * 307200 =
    // 614415.
    const QOR_INT64 offset = foffsetData + static_cast<QOR_INT64>(frameIndex) * frameSamples * bps;
    if (frameIndex < 0 || fileSize < 0 || offset > fileSize || !imageio::SeekTo(f, offset)) {
        std::fclose(f);
        return "Failed to fseek to required frame";
    }
    /* A short file is refused before planes are sized: binary samples have a fixed size, and every text
     * sample takes at least one character. */
    const QOR_INT64 need = text ? rowSamples * rows : rowSamples * rows * bps;
    if (fileSize - offset < need) {
        std::fclose(f);
        return "Incomplete file";
    }
    if (!imageio::AllocPlanes(*this)) {
        std::fclose(f);
        UnloadData();
        return "Error opening file";
    }
    const QOR_INT8 *layout = cells ? BayerLayout(subsMode) : nullptr;
    // A mosaic 5 columns wide has planes 3 wide, but its odd columns fill just two of them.
    // Clearing first gives the unreached cells a defined value.
    if (cells && ((width | height) & 1))
        for (QOR_INT32 c = 0; c < nch; ++c)
            std::memset(chnl[c].data, 0, sizeof(PIXEL) * static_cast<size_t>(cw) * chh);

    std::vector<QOR_UINT8> rowBuf;
    if (!text)
        rowBuf.resize(static_cast<size_t>(rowSamples * bps));
    std::vector<PIXEL> samples(static_cast<size_t>(rowSamples));
    const char *res = nullptr;
    for (QOR_INT32 y = 0; y < rows && !res; ++y) {
        if (!text) {
            if (std::fread(rowBuf.data(), 1, rowBuf.size(), f) != rowBuf.size()) {
                res = "Incomplete file";
                break;
            }
            // Two-byte samples have the high byte first, as the format demands and unlike plain
            // raw files: 0x12 0x34 gives 0x1234.
            if (bps == 1)
                for (QOR_INT64 i = 0; i < rowSamples; ++i)
                    samples[static_cast<size_t>(i)] = rowBuf[static_cast<size_t>(i)];
            else
                for (QOR_INT64 i = 0; i < rowSamples; ++i)
                    samples[static_cast<size_t>(i)] =
                        (rowBuf[static_cast<size_t>(2 * i)] << 8) | rowBuf[static_cast<size_t>(2 * i + 1)];
        } else {
            // Skips blanks, then collects digits. The character that ends a number is consumed
            // with it, which does no harm between samples as it is normally a blank. The unlocked
            // reads save a lock per character and are possible because f belongs to this call
            // alone.
            for (QOR_INT64 i = 0; i < rowSamples; ++i) {
                int ch;
                do
                    ch = getc_unlocked(f);
                while (ch != EOF && std::isspace(ch));
                QOR_INT64 v = 0;
                while (ch != EOF && std::isdigit(ch)) {
                    if (v <= kNumberCap)
                        v = v * 10 + (ch - '0');
                    ch = getc_unlocked(f);
                }
                samples[static_cast<size_t>(i)] = static_cast<PIXEL>(v);
            }
        }
        if (cells) {
            /* Even columns go to one channel of the row's cells, odd columns to the other. */
            PIXEL *even = chnl[layout[2 + 2 * (y & 1)]].data + static_cast<QOR_INT64>(y / 2) * cw;
            // Entries 2 and 3 of the layout serve even rows, 4 and 5 odd rows. In GBRG, row 1
            // sends even columns to channel 0 and odd ones to channel 1.
            PIXEL *odd = chnl[layout[3 + 2 * (y & 1)]].data + static_cast<QOR_INT64>(y / 2) * cw;
            const PIXEL *src = samples.data();
            QOR_INT32 x = 0;
            for (; x + 1 < width; x += 2) {
                even[x / 2] = src[x];
                odd[x / 2] = src[x + 1];
            }
            // With an odd width the last column has no partner and goes to the even channel.
            if (x < width)
                even[x / 2] = src[x];
        } else {
            // Samples of a pixel lie side by side: with three channels, x = 2 and c = 1 reads
            // sample 7.
            for (QOR_INT32 x = 0; x < cw; ++x)
                for (QOR_INT32 c = 0; c < nch; ++c)
                    chnl[c].data[static_cast<QOR_INT64>(y) * cw + x] =
                        samples[static_cast<size_t>(static_cast<QOR_INT64>(x) * nch + c)];
        }
    }
    std::fclose(f);
    if (res)
        UnloadData();
    return res;
}

// The type is checked here because SaveFileHeader uses it as an index into kMagic. On success the
// context holds the open file and the caller's format pointer, so the format must outlive the
// save.
const char *CImagePxm::SaveFileStart(const char *filename, void *pExtraIn, void **pSC) {
    if (pSC)
        *pSC = nullptr;
    if (!IsHeaderLoaded() || !IsDataLoaded())
        return "No image data to save";
    PXMSAVEFORMAT *fmt = static_cast<PXMSAVEFORMAT *>(pExtraIn);
    if (!fmt || fmt->fileFormat < PPTYPE_PPMB || fmt->fileFormat > PPTYPE_PGMT)
        return "File format not supported";
    /* A maxval above 65535 makes no valid file: samples of more than 16 bits cannot be written. */
    for (QOR_INT32 c = 0; c < GetNColChannels(); ++c)
        if (chnl[c].bitDepth > 16)
            return "File format not supported";
    if (!pSC || !filename)
        return "Error creating file";
    PXMSAVECONTEXT *ctx = new (std::nothrow) PXMSAVECONTEXT;
    if (!ctx)
        return "Error creating file";
    ctx->f = QOR_CreateFile(filename, "wb");
    if (!ctx->f) {
        delete ctx;
        return "Error creating file";
    }
    ctx->pExtra = fmt;
    // Stays 0 until SaveFileHeader sets it; SaveFileData run before that would treat the samples
    // as single bytes.
    ctx->maxVal = 0;
    ctx->path = filename;
    ctx->failed = false;
    *pSC = ctx;
    return nullptr;
}

const char *CImagePxm::SaveFileHeader(void *pSC) {
    return imageio::SaveStep(static_cast<PXMSAVECONTEXT *>(pSC), [&]() -> const char * {
        PXMSAVECONTEXT *ctx = static_cast<PXMSAVECONTEXT *>(pSC);
        if (GetNColChannels() < 1)
            return "Invalid color model";
        if (!ctx || !ctx->pExtra || ctx->pExtra->fileFormat < PPTYPE_PPMB || ctx->pExtra->fileFormat > PPTYPE_PGMT)
            return "File format not supported";
        QOR_INT32 d = 0;
        for (QOR_INT32 c = 0; c < GetNColChannels(); ++c)
            if (chnl[c].bitDepth > d)
                d = chnl[c].bitDepth;
        // Taken from the deepest channel: 10 bits give 1023, which LoadFileHeader turns back into
        // 10.
        ctx->maxVal = static_cast<QOR_INT32>((static_cast<QOR_INT64>(1) << d) - 1);
        // The single line break after maxval is the separator the loader takes before the first
        // sample.
        if (std::fprintf(ctx->f, "P%c\n%d %d\n%d\n", kMagic[ctx->pExtra->fileFormat], width, height, ctx->maxVal) < 0)
            return "Error writing file header";
        return nullptr;
    });
}

const char *CImagePxm::SaveFileData(void *pSC) {
    return imageio::SaveStep(static_cast<PXMSAVECONTEXT *>(pSC), [&]() -> const char * {
        PXMSAVECONTEXT *ctx = static_cast<PXMSAVECONTEXT *>(pSC);
        const QOR_INT32 nch = GetNColChannels();
        if (nch < 1)
            return "Invalid color model";
        if (!ctx || !ctx->pExtra)
            return "File format not supported";
        const bool text = IsText(ctx->pExtra->fileFormat);
        // Same limit as on load, where a maxval above 255 leads to two bytes per sample.
        const bool wide = ctx->maxVal > 255;
        const bool cells = ctx->pExtra->useBayerCells && colorModel == CM_RGGB && BayerLayout(subsMode);
        // May be null for an image without a Bayer pattern; it is read in cell mode alone, which
        // requires a layout.
        const QOR_INT8 *layout = BayerLayout(subsMode);
        const QOR_INT32 cw = chnl[0].chnlWidth;
        const QOR_INT32 rows = cells ? height : chnl[0].chnlHeight;
        const QOR_INT64 rowSamples = cells ? static_cast<QOR_INT64>(width) : static_cast<QOR_INT64>(cw) * nch;
        std::vector<PIXEL> samples(static_cast<size_t>(rowSamples));
        std::vector<char> out;
        // Room for a typical row up front; the buffer is cleared and reused per row and can still
        // grow.
        out.reserve(static_cast<size_t>(rowSamples * (text ? 7 : 2) + 2));
        for (QOR_INT32 y = 0; y < rows; ++y) {
            if (cells) {
                for (QOR_INT32 x = 0; x < width; ++x) {
                    // The parities of row and column pick the cell: for BGGR, row 1 and column 0
                    // read entry 4, which is channel 1.
                    const int c = layout[2 + 2 * (y & 1) + (x & 1)];
                    const COLCHANNEL &ch = chnl[c];
                    const QOR_INT32 sx = x / GetXSampling(c), sy = y / GetYSampling(c);
                    samples[static_cast<size_t>(x)] = sx < ch.chnlWidth && sy < ch.chnlHeight
                                                          ? ch.data[static_cast<QOR_INT64>(sy) * ch.chnlWidth + sx]
                                                          : 0;
                }
            } else {
                for (QOR_INT32 x = 0; x < cw; ++x)
                    for (QOR_INT32 c = 0; c < nch; ++c) {
                        // Rows and columns are counted from channel 0, so a smaller plane gives 0
                        // beyond its edge instead of being read past its end.
                        const COLCHANNEL &ch = chnl[c];
                        samples[static_cast<size_t>(static_cast<QOR_INT64>(x) * nch + c)] =
                            x < ch.chnlWidth && y < ch.chnlHeight
                                ? ch.data[static_cast<QOR_INT64>(y) * ch.chnlWidth + x]
                                : 0;
                    }
            }
            out.clear();
            for (QOR_INT64 i = 0; i < rowSamples; ++i) {
                const PIXEL v = samples[static_cast<size_t>(i)];
                if (text) {
                    char num[16];
                    // Text has no room for a sign, so a negative sample is written as its low 16
                    // bits: -1 becomes 65535. The two-byte form below stores the same bits.
                    const QOR_UINT32 u = v < 0 ? (static_cast<QOR_UINT32>(v) & 0xFFFF) : static_cast<QOR_UINT32>(v);
                    const int n = std::snprintf(num, sizeof(num), "%u", u);
                    out.insert(out.end(), num, num + n);
                    // Ten samples of five digits with their separators take 60 characters, within
                    // the 70 that the format advises for a text line.
                    out.push_back((i + 1) % 10 == 0 ? '\n' : ' ');
                } else if (wide) {
                    out.push_back(static_cast<char>((v >> 8) & 0xFF));
                    out.push_back(static_cast<char>(v & 0xFF));
                } else {
                    out.push_back(static_cast<char>(v & 0xFF));
                }
            }
            // Ends the row even if a line break was just written; a blank line does not matter, as
            // the loader skips blanks between samples.
            if (text)
                out.push_back('\n');
            /* Data writes are checked as well, though the format names no error for them: never a failure as success. */
            if (std::fwrite(out.data(), 1, out.size(), ctx->f) != out.size())
                return kWriteError;
        }
        return nullptr;
    });
}

const char *CImagePxm::SaveFileEnd(void *pSC) {
    return imageio::EndSave(static_cast<PXMSAVECONTEXT *>(pSC), kWriteError);
}

void CImagePxm::SaveFileAbort(void *pSC) { imageio::AbortSave(static_cast<PXMSAVECONTEXT *>(pSC)); }

const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImageBase *pIm) {
    if (!pFmt || !pIm)
        return "Unsupported color model";
    // Reset first, so a value left from earlier use of the format cannot switch on cell mode for
    // another model.
    pFmt->useBayerCells = false;
    switch (pIm->colorModel) {
    case CM_GRAY:
    case CM_RGBW:
        pFmt->fileFormat = PPTYPE_PGMB;
        return nullptr;
    case CM_RGB:
        pFmt->fileFormat = PPTYPE_PPMB;
        return nullptr;
    case CM_RGGB:
        pFmt->fileFormat = PPTYPE_PGMB;
        // Stores the mosaic as one grey image of full width and height, not as four samples per
        // pixel.
        pFmt->useBayerCells = true;
        return nullptr;
    default:
        return "Unsupported color model";
    }
}

/* A YUV image has no grey or RGB form in these files; every other class is saved by its colour model. */
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *, CImageYuv *) { return "Unsupported color model"; }
// The cast selects the CImageBase overload, as the same call with pIm unchanged would come
// straight back here. The overloads below rely on it too.
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImageNrv *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImagePxm *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImagePlRaw *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImageNRaw *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImageAptinaRaw *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
const char *CImagePxm::GetSaveFormat(PXMSAVEFORMAT *pFmt, CImageBmp *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}

// Serves the opposite direction, with a PPM or PGM image as the source and NRV as the target.
const char *CImageNrv::GetSaveFormat(NRVSAVEFORMAT *pFmt, CImagePxm *pIm) {
    return GetSaveFormat(pFmt, static_cast<CImageBase *>(pIm));
}
