#include "number_option.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace norva_tools {
namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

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
    if (text == nullptr)
        return refuse(name, text, "a whole number", min, max, error);
    const char *p = text[0] == '-' ? text + 1 : text;
    if (*p == '\0')
        return refuse(name, text, "a whole number", min, max, error);
    for (const char *q = p; *q != '\0'; ++q)
        if (!isDigit(*q))
            return refuse(name, text, "a whole number", min, max, error);
    // Only digits are left for strtoll: it fails only by going out of its range, which lies beyond any range here.
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < min || v > max)
        return refuse(name, text, "a whole number", min, max, error);
    *value = v;
    return true;
}

bool ParseNumber(const std::string &name, const char *text, double min, double max, double *value, std::string *error) {
    if (text == nullptr)
        return refuse(name, text, "a number", min, max, error);
    // The decimal form only: strtod also takes blanks, a '+', hexadecimal, "inf" and "nan".
    const char *p = text[0] == '-' ? text + 1 : text;
    bool digits = false;
    while (isDigit(*p))
        ++p, digits = true;
    if (*p == '.')
        for (++p; isDigit(*p); ++p)
            digits = true;
    if (digits && (*p == 'e' || *p == 'E')) {
        ++p;
        if (*p == '-' || *p == '+')
            ++p;
        if (!isDigit(*p))
            digits = false;
        while (isDigit(*p))
            ++p;
    }
    if (!digits || *p != '\0')
        return refuse(name, text, "a number", min, max, error);
    const double v = std::strtod(text, nullptr);
    if (!std::isfinite(v) || v < min || v > max)
        return refuse(name, text, "a number", min, max, error);
    *value = v;
    return true;
}

} // namespace norva_tools
