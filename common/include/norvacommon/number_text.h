#ifndef NORVACOMMON_NUMBER_TEXT_H
#define NORVACOMMON_NUMBER_TEXT_H

/*
 * Numbers that users write: the values of the simulated platform's environment variables and the numbers of the
 * tools' command lines are read one way, so that a spelling one of them takes is taken by all.
 */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Reads `text` as C's strtod reads it, whole: blanks before it, a '+' or '-', digits with a fraction and an
 * exponent, or a hexadecimal number ("0xBB8"); nothing after it. 1 with the value in *value, or 0 (and *value
 * untouched) for an empty text, anything else after the number, and a value that is not finite ("inf", "nan",
 * "1e400"). scripts/checks.sh reads numbers the same way (norva_number).
 */
int QOR_ReadNumber(const char *text, double *value);

#ifdef __cplusplus
}
#endif

#endif
