// The simulated device's numeric variables and what each takes. scripts/checks.sh reads the table below as it stands
// (one entry a line, in this form), so that ./run.sh refuses what the platform refuses before anything is built.
#include "platform/sim_environment.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norva_sim {
namespace {

struct DeviceNumber {
    const char *name;
    const char *what;
    double lowest, highest;
    bool aboveLowest; /* the lowest value itself is refused */
    bool whole;       /* a whole number */
};

// clang-format off
const DeviceNumber kDeviceNumbers[] = {
    {"NORVA_SIM_PACED_FPS", "a number of frames per second", 0, 1000, true, false},
    {"NORVA_SIM_THREADS", "a number of model threads", 1, 64, false, true},
    {"NORVA_SIM_ERROR_EVERY", "a number of frames (0: none erroneous)", 0, 1000000000, false, true},
    {"NORVA_SIM_DMABUF_ABSENT", "0 or 1", 0, 1, false, true},
};
// clang-format on

/** A decimal number as the scripts accept it: an optional '-', digits with an optional fraction and exponent. */
bool decimal(const char *text, double *value) {
    const char *p = text;
    if (*p == '-')
        p++;
    if (std::strchr("0123456789.", *p) == nullptr || *p == '\0')
        return false;
    for (const char *q = p; *q != '\0'; q++) {
        if (std::strchr("0123456789.eE+-", *q) == nullptr)
            return false;
    }
    char *end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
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
    const bool ok = decimal(text, &v) && (entry->aboveLowest ? v > entry->lowest : v >= entry->lowest) &&
                    v <= entry->highest && (!entry->whole || v == std::floor(v));
    if (ok) {
        *value = v;
        return true;
    }
    if (error != nullptr) {
        char range[96];
        std::snprintf(range, sizeof range, "%s %g %s %g", entry->aboveLowest ? "above" : "from", entry->lowest,
                      entry->aboveLowest ? "up to" : "to", entry->highest);
        *error = std::string(name) + "=\"" + text + "\" is not " + entry->what + " " + range;
    }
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
