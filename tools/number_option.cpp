#include "number_option.h"

#include <cmath>
#include <sstream>

#include "norvacommon/number_text.h"

namespace norva_tools {
namespace {

/** The refusal of a value: the option, the text as given and the numbers it must be among. */
template <class N>
bool refuse(const std::string &name, const char *text, const char *what, N min, N max, std::string *error) {
    std::ostringstream s;
    s << name << ": '" << (text != nullptr ? text : "") << "' is not " << what << " from " << min << " to " << max;
    if (error != nullptr)
        *error = s.str();
    return false;
}

} // namespace

bool ParseWholeNumber(const std::string &name, const char *text, long long min, long long max, long long *value,
                      std::string *error) {
    double v = 0;
    // The range is checked on the value read, before it is made a whole number of the tool's: nothing wraps.
    if (!QOR_ReadNumber(text, &v) || v != std::floor(v) || v < static_cast<double>(min) || v > static_cast<double>(max))
        return refuse(name, text, "a whole number", min, max, error);
    *value = static_cast<long long>(v);
    return true;
}

bool ParseNumber(const std::string &name, const char *text, double min, double max, double *value, std::string *error) {
    double v = 0;
    if (!QOR_ReadNumber(text, &v) || v < min || v > max)
        return refuse(name, text, "a number", min, max, error);
    *value = v;
    return true;
}

} // namespace norva_tools
