#ifndef NORVA_TEST_GST_STDERR_OF_H
#define NORVA_TEST_GST_STDERR_OF_H

// Standard error captured around a call, for the suites that read what the library logged meanwhile (every thread's
// lines go to a file until the call returns), and the error lines of it.

// The standard headers first: the check library defines a macro named fail.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gst/check/gstcheck.h>

namespace norvasrc_test {

/** What f writes on standard error (the library's log lines). */
template <class F> std::string stderrOf(F &&f) {
    fflush(stderr);
    char path[] = "/tmp/norva_gst_stderr_XXXXXX";
    const int log = mkstemp(path);
    fail_unless(log >= 0);
    const int saved = dup(STDERR_FILENO);
    dup2(log, STDERR_FILENO);
    f();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = pread(log, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    close(log);
    unlink(path);
    return text;
}

/** The lines of `text` that say ERROR. */
inline std::string errorLines(const std::string &text) {
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (line.find("ERROR") != std::string::npos)
            found += line + "\n";
        start = end + 1;
    }
    return found;
}

} // namespace norvasrc_test

#endif
