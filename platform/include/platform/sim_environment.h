#ifndef NORVA_SIM_ENVIRONMENT_H
#define NORVA_SIM_ENVIRONMENT_H

/*
 * The numeric variables of the simulated device (besides the world's and the board's sensors): each read where it
 * is used, with one rule for a value that is not one of them: the board refuses its sensors with a message naming
 * the variable, its value and what it takes (BoardEnvironmentError), so that the element's start fails with it.
 */

#include <string>

namespace norva_sim {

/**
 * The value of one of the device's variables (NORVA_SIM_PACED_FPS, NORVA_SIM_THREADS, NORVA_SIM_ERROR_EVERY,
 * NORVA_SIM_DMABUF_ABSENT): true with *set false when unset or empty; false, with `error` set when not null, when
 * the value is not one it takes.
 */
bool DeviceVariable(const char *name, double *value, bool *set, std::string *error);

/** Checks every device variable; false with the first refusal in `error`. */
bool DeviceFromEnvironment(std::string *error);

} // namespace norva_sim

#endif /* NORVA_SIM_ENVIRONMENT_H */
