// The simulated device's numeric variables and what each takes. scripts/checks.sh reads the table below as it stands
// (one entry a line, in this form), so that ./run.sh refuses what the platform refuses before anything is built.
#include "platform/sim_environment.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norvacommon/number_text.h"

namespace norva_sim {
namespace {

struct DeviceNumber {
    const char *name;
    const char *what;
    double lowest, highest;
    bool aboveLowest; /* the lowest value itself is refused */
    bool whole;       /* a whole number */
};

// The paced rate's lowest is the slowest the device can wait for: its clock and waits count nanoseconds in 63 bits
// (about 9.2e18) and it waits up to three frame periods for a frame, so a period must stay below about 3e18 ns; the
// table takes a frame every 1e9 s (1e18 ns) as the longest. A slower rate would overflow the device's clock: no frame
// would ever come.
// A "what" left empty: the range says it all ("0 or 1").
// clang-format off
const DeviceNumber kDeviceNumbers[] = {
    {"NORVA_SIM_PACED_FPS", "a number of frames per second", 1e-09, 1000, false, false},
    {"NORVA_SIM_THREADS", "a number of model threads", 1, 64, false, true},
    {"NORVA_SIM_ERROR_EVERY", "a number of frames (0: none erroneous)", 0, 1000000000, false, true},
    {"NORVA_SIM_DMABUF_ABSENT", "", 0, 1, false, true},
};
// clang-format on

/** A bound as the table writes it: a whole number in digits, any other in the shortest form. */
std::string bound(double v) {
    char text[32];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%g", v);
    return text;
}

/** What the variable takes, in the words scripts/checks.sh uses: "a number ... from 1 to 64", "0 or 1". */
std::string takes(const DeviceNumber &n) {
    const std::string lo = bound(n.lowest), hi = bound(n.highest);
    const std::string range = n.whole && n.highest - n.lowest == 1 ? lo + " or " + hi
                              : n.aboveLowest                      ? "above " + lo + " up to " + hi
                                                                   : "from " + lo + " to " + hi;
    return *n.what == '\0' ? range : std::string(n.what) + " " + range;
}

} // namespace

bool DeviceVariable(const char *name, double *value, bool *set, std::string *error) {
    const DeviceNumber *entry = nullptr;
    for (const DeviceNumber &n : kDeviceNumbers) {
        if (std::strcmp(n.name, name) == 0)
            entry = &n;
    }
    const char *text = std::getenv(name);
    *set = text != nullptr && *text != '\0';
    if (!*set || entry == nullptr)
        return true;
    double v = 0;
    const bool ok = QOR_ReadNumber(text, &v) && (entry->aboveLowest ? v > entry->lowest : v >= entry->lowest) &&
                    v <= entry->highest && (!entry->whole || v == std::floor(v));
    if (ok) {
        *value = v;
        return true;
    }
    if (error != nullptr)
        *error = std::string(name) + "=\"" + text + "\" is not " + takes(*entry);
    return false;
}

bool DeviceFromEnvironment(std::string *error) {
    for (const DeviceNumber &n : kDeviceNumbers) {
        double v = 0;
        bool set = false;
        if (!DeviceVariable(n.name, &v, &set, error))
            return false;
    }
    return true;
}

} // namespace norva_sim
