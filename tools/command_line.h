#ifndef NORVA_TOOLS_COMMAND_LINE_H
#define NORVA_TOOLS_COMMAND_LINE_H

// The words of a tool's command line, read from left to right as every tool reads them: options anywhere until the
// first "--", which ends them, and the other words (operands) taken as they stand. An option's value is the word
// after it, whatever it is.

namespace norva_tools {

class CommandLine {
public:
    CommandLine(int argc, char **argv) : argc_(argc), argv_(argv) {}

    /** Steps to the next word, past the "--" that ends the options; false after the last. */
    bool next();
    /** The word at hand. */
    const char *word() const { return argv_[i_]; }
    /** True when the word at hand is the option `name` (a word before "--"). */
    bool is(const char *name) const;
    /**
     * True when the word at hand stands before "--" and reads as an option: '-' and then a letter or a second '-'.
     * A negative number ("-5") or a lone '-' is an operand.
     */
    bool isOption() const;
    /** The word after the option at hand into *value, stepped past; false when the option is the last word. */
    bool value(const char **value);

private:
    int argc_;
    char **argv_;
    int i_ = 0;
    bool endOfOptions_ = false;
};

} // namespace norva_tools

#endif
