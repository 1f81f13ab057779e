/*
 * Accepts text only when strtod consumes all of it and the result is finite; otherwise *value
 * stays untouched.
 */
#include "norvacommon/number_text.h"

#include <cmath>
#include <cstdlib>

extern "C" int QOR_ReadNumber(const char *text, double *value) {
    if (text == nullptr || value == nullptr)
        return 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v))
        return 0;
    *value = v;
    return 1;
}
