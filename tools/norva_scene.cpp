// Writes the generated test chart as an NRV file the data generator plays (10-bit samples, RGGB mosaic): the
// scene of the main job (run.sh).
//   norva_scene [--help] [--] PATH WIDTH HEIGHT FRAMES     (see usage() below)
// Exit status: 0 written, 1 the file could not be written, 2 wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "norvacommon/regular_file.h"
#include "command_line.h"
#include "number_option.h"
#include "output_folder.h"
#include "scenes/scene_nrv.h"

namespace {

constexpr const char *kUsage = "Usage: norva_scene [--] PATH WIDTH HEIGHT FRAMES\n";
/** The largest side the tool writes; the smallest are the chart's (its patches need the room). */
constexpr uint32_t kMaxSide = 4096;

void usage() {
    std::printf("%s"
                "Writes the generated test chart as an NRV file the data generator plays: 10-bit samples in an RGGB\n"
                "mosaic, the same chart in every frame.\n"
                "  PATH      the NRV file written\n"
                "  WIDTH     frame width in pixels, an even whole number from %u to %u\n"
                "  HEIGHT    frame height in pixels, an even whole number from %u to %u\n"
                "  FRAMES    the number of frames, a whole number from 1 to 1000\n"
                "  -h, --help  print this text and exit\n"
                "  --          ends the options: a PATH that begins with '-' follows it\n"
                "Exit status: 0 written, 1 the file could not be written, 2 wrong command line.\n",
                kUsage, norva_scenes::kSceneMinWidth, kMaxSide, norva_scenes::kSceneMinHeight, kMaxSide);
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a descriptor: a standard one closed by the caller (>&-) is taken by /dev/null, never by
    // a file of the process's own that "/dev/stdout" would then name.
    QOR_OpenStandardStreams();
    norva_tools::FailWritesAtFileSizeLimit();
    // "--" ends the options: what follows it is taken as it stands (a PATH that begins with '-'). The tool takes no
    // option but --help, which wins wherever it stands before "--"; another is named ("-5" is a value, refused where
    // it stands).
    std::vector<char *> args = {argv[0]};
    const char *unknown = nullptr;
    norva_tools::CommandLine line(argc, argv);
    while (line.next()) {
        if (line.is("--help") || line.is("-h")) {
            usage();
            return 0;
        }
        if (line.isOption() && unknown == nullptr)
            unknown = line.word();
        args.push_back(const_cast<char *>(line.word()));
    }
    if (unknown != nullptr) {
        std::fprintf(stderr, "norva_scene: %s: unknown option (--help says what each argument takes)\n%s", unknown,
                     kUsage);
        return 2;
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc > 5) {
        std::fprintf(stderr, "norva_scene: %s: one argument too many (--help says what each takes)\n%s", argv[5],
                     kUsage);
        return 2;
    }
    // Each value given is read in its place, so that a wrong one is named even when a later one is missing.
    uint32_t width = 0, height = 0, frames = 0;
    std::string error;
    if ((argc > 2 &&
         !norva_tools::ParseWholeNumber("WIDTH", argv[2], norva_scenes::kSceneMinWidth, kMaxSide, &width, &error)) ||
        (argc > 3 &&
         !norva_tools::ParseWholeNumber("HEIGHT", argv[3], norva_scenes::kSceneMinHeight, kMaxSide, &height, &error)) ||
        (argc > 4 && !norva_tools::ParseWholeNumber("FRAMES", argv[4], 1, 1000, &frames, &error))) {
        std::fprintf(stderr, "norva_scene: %s\n", error.c_str());
        return 2;
    }
    if (argc < 5) {
        static const char *const kMissing[] = {"PATH, WIDTH, HEIGHT and FRAMES", "WIDTH, HEIGHT and FRAMES",
                                               "HEIGHT and FRAMES", "FRAMES"};
        std::fprintf(stderr, "norva_scene: give %s (--help says what each takes)\n%s", kMissing[argc - 1], kUsage);
        return 2;
    }
    // The mosaic is made of whole 2 x 2 cells.
    if (width % 2 != 0 || height % 2 != 0) {
        std::fprintf(stderr, "norva_scene: %s: '%s' is not even\n", width % 2 != 0 ? "WIDTH" : "HEIGHT",
                     width % 2 != 0 ? argv[2] : argv[3]);
        return 2;
    }
    errno = 0;
    if (norva_scenes::WriteSceneNrv(argv[1], width, height, 10, MOSAIC_RGGB, frames) != QOR_RES_OK) {
        const int err = errno;
        std::fprintf(stderr, "norva_scene: cannot write %s%s%s\n", argv[1], err != 0 ? ": " : "",
                     err != 0 ? QOR_FileErrorText(err) : "");
        return 1;
    }
    return 0;
}
