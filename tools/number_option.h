#ifndef NORVA_TOOLS_NUMBER_OPTION_H
#define NORVA_TOOLS_NUMBER_OPTION_H

// The numbers the tools take on their command lines: each value is read whole, as the simulated platform reads its
// variables (QOR_ReadNumber: "+5", " 5", "5e0" and "0x5" are 5), and checked against its range, or refused with the
// name of the option (or argument) it was given for, so that "abc", "1x" or a value that would wrap never stand for
// a number.

#include <string>

namespace norva_tools {

/**
 * Reads `text`, the value of the option or argument `name`, as a number (QOR_ReadNumber) whose value is whole, from
 * `min` to `max` (a range within 2^53, which a double holds exactly). False otherwise, with the refusal in *error
 * ("NAME: 'TEXT' is not a whole number from MIN to MAX").
 */
bool ParseWholeNumber(const std::string &name, const char *text, long long min, long long max, long long *value,
                      std::string *error);

/** The same into an int or unsigned of the tool's own; min and max must fit its type. */
template <class T>
bool ParseWholeNumber(const std::string &name, const char *text, long long min, long long max, T *value,
                      std::string *error) {
    long long v = 0;
    if (!ParseWholeNumber(name, text, min, max, &v, error))
        return false;
    *value = static_cast<T>(v);
    return true;
}

/**
 * Reads `text`, the value of the option or argument `name`, as a number (QOR_ReadNumber: finite, nothing after it)
 * from `min` to `max`. False otherwise, with the refusal in *error ("NAME: 'TEXT' is not a number from MIN to MAX").
 */
bool ParseNumber(const std::string &name, const char *text, double min, double max, double *value, std::string *error);

} // namespace norva_tools

#endif
