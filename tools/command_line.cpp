/*
 * Walks argv: the caller loops on next(), tests the word at hand with is() or isOption(), and
 * takes an option's argument with value().
 */
#include "command_line.h"

#include <cctype>
#include <cstring>

namespace norva_tools {

bool CommandLine::next() {
    // Only the first "--" is swallowed; a second becomes an operand.
    if (++i_ < argc_ && !endOfOptions_ && std::strcmp(argv_[i_], "--") == 0) {
        endOfOptions_ = true;
        ++i_;
    }
    return i_ < argc_;
}

bool CommandLine::is(const char *name) const { return !endOfOptions_ && std::strcmp(word(), name) == 0; }

bool CommandLine::isOption() const {
    const char *w = word();
    return !endOfOptions_ && w[0] == '-' && (w[1] == '-' || std::isalpha(static_cast<unsigned char>(w[1])) != 0);
}

bool CommandLine::value(const char **value) {
    if (i_ + 1 >= argc_)
        return false;
    *value = argv_[++i_];
    return true;
}

} // namespace norva_tools
