/* Converts one frame of any image file the library loads into any format it saves:
 *
 *   norva_imgconv [--help] [--frame N] [--plain] [--bayer RGGB|GRBG|GBRG|BGGR] [--] INPUT OUTPUT
 *
 * The input kind comes from its name and content: .nrv; .pgm/.ppm/.pnm (a "# CFA" comment, or --bayer, makes
 * a grey map a Bayer mosaic); .yuv and plain raw files described by their names (see the library); .raw files
 * with an "_info.txt" beside them (Aptina) or starting with "NRAW"; .bmp. The output kind comes from its
 * extension: .nrv, .pgm/.ppm/.pnm (binary, or text with --plain), .yuv, .raw/.rgb (plain raw), .bmp. A YUV or
 * plain raw output name that describes a layout or a bit depth chooses them; otherwise the save format comes
 * from the input image. An NRV output keeps the metadata items of the input (an NRV file's, a grey/pixel map's
 * header comments, an NRAW file's header), exposure and gain included. A descriptor (/dev/stdout) is written through
 * a symbolic link to it whose name has the kind's extension. Exit status 0 on success, 1 with a message on standard
 * error when a file cannot be read, converted or written (a file that cannot be opened, created or written with the
 * system's reason), 2 for a wrong command line (what it takes said), a file of a kind it does not know included. A
 * signal that would end it (Ctrl-C, SIGTERM, SIGHUP, SIGPIPE...) ends it by that signal once the output is given up
 * (before its cut, and never given its name) or whole, said in a line, leaving nothing of its own beside it. */
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

#include "image_formats.h"
#include "norvacommon/regular_file.h"
#include "command_line.h"
#include "number_option.h"
#include "output_folder.h"
#include "stop_signals.h"

namespace {

struct Args {
    int frame = 0;
    bool plain = false;
    SUBS_xxx bayer = SUBS_UNDEF;
    std::string in, out;
};

std::string Extension(const std::string &name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    std::string e = name.substr(dot + 1);
    for (char &c : e)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

bool NameHasDepth(const std::string &name) {
    std::string lower = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("bit") != std::string::npos;
}

/* The library's messages about a file it could not open, create or write: the system's reason follows them. */
bool NamesAFileFailure(const char *msg) {
    return std::strcmp(msg, "Error opening file") == 0 || std::strcmp(msg, "Error creating file") == 0 ||
           std::strncmp(msg, "Error writing", 13) == 0 || std::strcmp(msg, "Error replacing the file") == 0;
}

constexpr const char *kUsage =
    "Usage: norva_imgconv [--frame N] [--plain] [--bayer RGGB|GRBG|GBRG|BGGR] [--] INPUT OUTPUT\n";

/* The output kinds by extension, and the colour models each one's writer saves. */
struct OutputKind {
    const char *extension;
    const char *takes;
};
constexpr OutputKind kOutputKinds[] = {
    {"nrv", "images of every colour model"},
    {"pgm", "grey, RGB, Bayer or RGBW images"},
    {"ppm", "grey, RGB, Bayer or RGBW images"},
    {"pnm", "grey, RGB, Bayer or RGBW images"},
    {"yuv", "YUV images"},
    {"raw", "RGB or Bayer images"},
    {"rgb", "RGB or Bayer images"},
    {"bmp", "grey, RGB or RGBA images"},
};
constexpr const char *kOutputKindList = ".nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp";
/* How a name without one of those extensions, such as a descriptor's, is written to. */
constexpr const char *kDescriptorHint =
    "the kind comes from the extension: for a descriptor, name a link to it, ln -s /dev/stdout out.ppm";

const OutputKind *OutputKindOf(const std::string &ext) {
    for (const OutputKind &k : kOutputKinds)
        if (ext == k.extension)
            return &k;
    return nullptr;
}

const char *ModelName(CImageBase::colorModelEnum model) {
    switch (model) {
    case CM_GRAY:
        return "grey";
    case CM_RGB:
        return "RGB";
    case CM_RGBA:
        return "RGBA";
    case CM_RGGB:
        return "Bayer";
    case CM_RGBW:
        return "RGBW";
    case CM_YUV:
        return "YUV";
    case CM_YUVA:
        return "YUVA";
    default:
        return "of no colour model";
    }
}

void Help() {
    std::printf(
        "%s"
        "Converts one frame of an image file into another kind of image file.\n"
        "  INPUT          the file read, its kind by its name and content: .nrv; .pgm, .ppm, .pnm (a \"# CFA\"\n"
        "                 comment, or --bayer, makes a grey map a Bayer mosaic); .yuv, and .raw or .rgb plain raw\n"
        "                 files, whose names give their size (WIDTHxHEIGHT) and may give their bit depth (NNbit)\n"
        "                 and layout; .raw files with an \"_info.txt\" file beside them or starting with \"NRAW\";\n"
        "                 .bmp\n"
        "  OUTPUT         the file written, its kind by its extension: .nrv (images of every colour model); .pgm,\n"
        "                 .ppm, .pnm (grey, RGB, Bayer or RGBW images); .yuv (YUV images; a name that gives a\n"
        "                 layout chooses it); .raw, .rgb (RGB or Bayer images; a name that gives a bit depth\n"
        "                 chooses it); .bmp (grey, RGB or RGBA images). A descriptor such as /dev/stdout is\n"
        "                 written through a symbolic link to it with the kind's extension:\n"
        "                 ln -s /dev/stdout out.ppm; norva_imgconv INPUT out.ppm | ...\n"
        "  --frame N      the frame converted, a whole number from 0 to 2147483647, below the number of frames of\n"
        "                 the file (default 0, the first)\n"
        "  --plain        .pgm, .ppm and .pnm output as text rather than binary\n"
        "  --bayer ORDER  the Bayer order of a grey map read as a mosaic: RGGB, GRBG, GBRG or BGGR (any letter case)\n"
        "  -h, --help     print this text and exit\n"
        "  --             ends the options: an INPUT or OUTPUT that begins with '-' follows it\n"
        "Exit status: 0 converted, 1 a file could not be read, converted or written, 2 wrong command line (a\n"
        "file of a kind it does not know included).\n",
        kUsage);
}

/* A wrong command line: why, then the usage line; status 2. */
int Usage(const std::string &why) {
    if (!why.empty())
        std::fprintf(stderr, "norva_imgconv: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

/* The signal that stopped the conversion; 0 while none has. */
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    if (g_stopSignal == 0)
        g_stopSignal = signal;
    QOR_StopWriting(signal);
}

/* Says what failed; `err` is the errno the failing call left (0: none). A writing given up for a stop says nothing:
 * the stop is said once the conversion ends (main). */
int Fail(const std::string &what, const char *msg, int err = 0) {
    if (!msg)
        msg = "failed";
    if (g_stopSignal != 0 && QOR_WritingStopped(err))
        return 1;
    if (err != 0 && NamesAFileFailure(msg))
        std::fprintf(stderr, "norva_imgconv: %s: %s: %s\n", what.c_str(), msg, QOR_FileErrorText(err));
    else
        std::fprintf(stderr, "norva_imgconv: %s: %s\n", what.c_str(), msg);
    return 1;
}

/* Saves the image into the output file, keeping in *err the errno that a failed save leaves. */
const char *SaveAs(CImageBase &out, const Args &a, void *format, int *err) {
    errno = 0;
    const char *msg = out.SaveSingleFrameImage(a.out.c_str(), format);
    *err = errno;
    return msg;
}

/* The metadata items a loaded image carries: an NRV file's segment, a grey/pixel map's header comments, an NRAW
 * file's header; other formats carry none. */
CMetaData *ItemsOf(CImageNrv &im) { return im.pCurrSeg ? &im.pCurrSeg->meta : nullptr; }
CMetaData *ItemsOf(CImagePxm &im) { return &im.meta; }
CMetaData *ItemsOf(CImageNRaw &im) { return &im.meta; }
CMetaData *ItemsOf(CImageBase &) { return nullptr; }

/* Items by which an NRV file describes its planes: the writer rebuilds them from the image, but leaves the
 * subsampling and phase items of some models as it finds them. */
bool DescribesNrvPlanes(const char *name) {
    static const char *const kNames[] = {"WIDTH",           "HEIGHT",           "COLOUR_FORMAT",    "SUBSAMPLING_HOR",
                                         "SUBSAMPLING_VER", "PHASE_OFFSET_HOR", "PHASE_OFFSET_VER", "SUBSAMPLING",
                                         "BITDEPTH",        "SIGNED",           "PLANE_FORMAT",     "PIXEL_FORMAT",
                                         "LINE_ALIGN",      "FRAME_SIZE"};
    for (const char *n : kNames)
        if (strcasecmp(n, name) == 0)
            return true;
    return false;
}

/* Copies the items an NRV metadata section can hold (one "NAME=VALUE" line each: no line feed, and no "=" in the
 * value, which would move the name's end on reading) into `kept`, and takes the image's exposure and gain from
 * the items that carry them, since the NRV writer writes those two items from the image. Items of another
 * format that happen to bear the names describing NRV planes are left out: they do not describe this image. */
void KeepItems(CMetaData *items, bool fromNrv, CImageBase &im, CMetaData *kept) {
    if (!items)
        return;
    for (MDITEM *it = items->list; it; it = it->next) {
        if (!it->name[0] || std::strchr(it->name, '\n') || std::strchr(it->sVal, '\n') || std::strchr(it->sVal, '='))
            continue;
        if (!fromNrv && DescribesNrvPlanes(it->name))
            continue;
        kept->Add(it->name, -1, it->sVal, -1, IFEX_IGNORE, nullptr);
    }
    const double time = items->GetMetaDouble("SENSOR_EXPOSURE_TIME", -1.0, 0, false);
    if (time >= 0.0 && time <= 4294967295.0)
        im.exposureInfo.time = static_cast<QOR_UINT32>(time);
    const double gain = items->GetMetaDouble("SENSOR_GAIN", -1.0, 0, false);
    if (std::isfinite(gain) && gain >= 0.0)
        im.exposureInfo.gain = gain;
}

/* Saves the loaded image `in` (of static type In) in the format the output name asks for. */
template <class In> int Save(In &in, const Args &a) {
    const std::string ext = Extension(a.out);
    const CImageBase::colorModelEnum model = in.colorModel; /* the writers below take the image over */
    const char *msg = nullptr;
    int err = 0;
    if (ext == "nrv") {
        NRVSAVEFORMAT f;
        CImageNrv::GetSaveFormat(&f, &in);
        /* The only target that holds named items: the conversion keeps the input's. */
        CMetaData kept;
        KeepItems(ItemsOf(in), std::is_same<In, CImageNrv>::value, in, &kept);
        f.pMD = &kept;
        CImageNrv nrv;
        msg = SaveAs(nrv, a, &f, &err);
    } else if (ext == "pgm" || ext == "ppm" || ext == "pnm") {
        PXMSAVEFORMAT f;
        msg = CImagePxm::GetSaveFormat(&f, &in);
        if (!msg && a.plain)
            f.fileFormat = f.fileFormat == PPTYPE_PPMB ? PPTYPE_PPMT : PPTYPE_PGMT;
        CImagePxm out;
        out.SwapWith(&in);
        if (!msg)
            msg = SaveAs(out, a, &f, &err);
    } else if (ext == "yuv") {
        YUVSAVEFORMAT f;
        msg = CImageYuv::GetSaveFormat(&f, &in);
        YUVLOADFORMAT named;
        if (!msg && !CImageYuv::GetLoadFormat(&named, a.out.c_str(), nullptr)) {
            f.planeFormat = named.planeFormat;
            f.msbAligned = named.msbAligned;
        }
        CImageYuv out;
        out.SwapWith(&in);
        if (!msg)
            msg = SaveAs(out, a, &f, &err);
    } else if (ext == "raw" || ext == "rgb") {
        PLRAWSAVEFORMAT f;
        msg = CImagePlRaw::GetSaveFormat(&f, &in);
        PLRAWLOADFORMAT named;
        if (!msg && NameHasDepth(a.out) && !CImagePlRaw::GetLoadFormat(&named, a.out.c_str(), nullptr))
            f.bitDepth = named.bitDepth;
        CImagePlRaw out;
        out.SwapWith(&in);
        if (!msg)
            msg = SaveAs(out, a, &f, &err);
    } else if (ext == "bmp") {
        BMPSAVEFORMAT f;
        msg = CImageBmp::GetSaveFormat(&f, &in);
        CImageBmp out;
        out.SwapWith(&in);
        if (!msg)
            msg = SaveAs(out, a, &f, &err);
    } else {
        /* Refused before the input was read. */
        msg = "unknown output file kind";
    }
    if (msg && std::strcmp(msg, "Unsupported color model") == 0) {
        /* What the output kind takes, against what the image is. */
        const OutputKind *kind = OutputKindOf(ext);
        return Fail(a.out, (std::string(msg) + ": a ." + ext + " file takes " + (kind ? kind->takes : "no images") +
                            ", this image is " + ModelName(model))
                               .c_str());
    }
    return msg ? Fail(a.out, msg, err) : 0;
}

template <class In> int LoadAndSave(In &in, void *loadFormat, const Args &a) {
    errno = 0;
    const char *msg = in.LoadFileHeader(a.in.c_str(), loadFormat);
    if (!msg) {
        errno = 0;
        msg = in.LoadFileData(a.frame);
        const int frames = in.GetNFrames();
        if (msg && frames > 0 &&
            (std::strcmp(msg, "Invalid frame number") == 0 || std::strcmp(msg, "Invalid frame index") == 0))
            return Fail(a.in, (std::string(msg) + ": --frame " + std::to_string(a.frame) +
                               ", the file holds frames 0 to " + std::to_string(frames - 1))
                                  .c_str());
    }
    return msg ? Fail(a.in, msg, errno) : Save(in, a);
}

} // namespace

/* Reads the command line, then loads and saves the image: the exit status. */
int Convert(int argc, char **argv) {
    Args a;
    std::vector<const char *> files;
    norva_tools::CommandLine line(argc, argv);
    while (line.next()) {
        const char *value = nullptr;
        if (line.is("--help") || line.is("-h")) {
            Help();
            return 0;
        } else if (line.is("--plain")) {
            a.plain = true;
        } else if (line.is("--frame") && line.value(&value)) {
            std::string error;
            if (!norva_tools::ParseWholeNumber("--frame", value, 0, INT32_MAX, &a.frame, &error))
                return Usage(error);
        } else if (line.is("--bayer") && line.value(&value)) {
            static const char *const kOrders[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
            const std::string order = value;
            a.bayer = SUBS_UNDEF;
            for (int k = 0; k < 4; ++k)
                if (strcasecmp(order.c_str(), kOrders[k]) == 0)
                    a.bayer = static_cast<SUBS_xxx>(SUBS_RGGB + k);
            if (a.bayer == SUBS_UNDEF)
                return Usage("--bayer: '" + order + "' is not a Bayer order: RGGB, GRBG, GBRG or BGGR");
        } else if (line.isOption()) {
            return Usage(std::string(line.word()) + ": unknown option, or its value is missing (--help lists them)");
        } else {
            files.push_back(line.word());
        }
    }
    if (files.size() != 2)
        return Usage(files.size() < 2 ? "give an INPUT and an OUTPUT file"
                                      : std::string(files[2]) + ": one OUTPUT file only");
    a.in = files[0];
    a.out = files[1];
    if (!OutputKindOf(Extension(a.out)))
        return Usage(a.out + ": unknown output file kind: " + kOutputKindList +
                     (Extension(a.out).empty() ? std::string(" (") + kDescriptorHint + ")" : std::string()));

    const std::string ext = Extension(a.in);
    if (ext == "nrv") {
        CImageNrv in;
        return LoadAndSave(in, nullptr, a);
    }
    if (ext == "pgm" || ext == "ppm" || ext == "pnm") {
        /* 16-bit maps stay unsigned, so that their full range survives the conversion. */
        PXMLOADFORMAT lf = {CM_UNDEF, a.bayer, true, LOADBD_DOWNSIZE};
        CImagePxm in;
        return LoadAndSave(in, &lf, a);
    }
    if (ext == "bmp") {
        CImageBmp in;
        return LoadAndSave(in, nullptr, a);
    }
    if (ext == "yuv") {
        YUVLOADFORMAT lf;
        const char *msg = CImageYuv::GetLoadFormat(&lf, a.in.c_str(), nullptr);
        if (msg)
            return Fail(a.in, msg);
        CImageYuv in;
        return LoadAndSave(in, &lf, a);
    }
    if (CImageAptinaRaw::DetectFormat(a.in.c_str())) {
        CImageAptinaRaw in;
        return LoadAndSave(in, nullptr, a);
    }
    if (CImageNRaw::DetectFormat(a.in.c_str())) {
        CImageNRaw in;
        return LoadAndSave(in, nullptr, a);
    }
    if (ext == "raw" || ext == "rgb") {
        PLRAWLOADFORMAT lf;
        const char *msg = CImagePlRaw::GetLoadFormat(&lf, a.in.c_str(), nullptr);
        if (msg)
            return Fail(a.in, msg);
        CImagePlRaw in;
        return LoadAndSave(in, &lf, a);
    }
    // A name the tool does not know, as for the output: a wrong command line.
    return Usage(a.in + ": unknown input file kind: .nrv, .pgm, .ppm, .pnm, .yuv, .raw, .rgb or .bmp (--help says "
                        "which raw files are read)");
}

int main(int argc, char **argv) {
    // Before anything opens a descriptor: a standard one closed by the caller (>&-) is taken by /dev/null, never by
    // a file of the process's own that "/dev/stdout" would then name.
    QOR_OpenStandardStreams();
    norva_tools::FailWritesAtFileSizeLimit();
    // Every signal that would end the process is noted and handed to the writer of files at once: the output being
    // written is given up before its cut (and never given its name), or finished once cut, and the process then ends
    // by that signal, leaving nothing of its own beside the output.
    norva_tools::CatchStopSignals(OnStopSignal, SA_RESTART);
    const int status = Convert(argc, argv);
    if (g_stopSignal != 0) {
        std::fprintf(stderr, "norva_imgconv: the conversion was interrupted: %s%s\n",
                     norva_tools::SignalName(g_stopSignal).c_str(),
                     status == 0 ? ", after its output was written" : "");
        norva_tools::EndBySignal(g_stopSignal);
    }
    return status;
}
