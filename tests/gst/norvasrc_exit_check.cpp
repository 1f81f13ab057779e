// A program that exits (exit(), not a return through a stopped pipeline) while its norvasrc streams on a board
// sensor: the streaming thread and the image processor's workers still run while static state is destroyed.
// The program ends with the status it gave and without a sanitizer report; also when its streaming thread is held
// inside the simulated device, making the first frame, until exit() has destroyed what static objects it would.
#include <string>

#include <gst/check/gstcheck.h>

#include "child_run.h"

using namespace norvasrc_test;

namespace {

struct ExitCase {
    const char *sensor;
    int status;
    bool hold; // the streaming thread held inside the device's first frame while exit() runs
};

const ExitCase kExitCases[] = {
    {"OV4689_0", 0, false}, {"OV4689_0", 7, false}, {"IMX219_0", 0, false}, {"OV4689_0", 5, true}};

} // namespace

GST_START_TEST(test_exit_while_playing) {
    const ExitCase &c = kExitCases[__i__];
    const std::string status = std::to_string(c.status);
    const gchar *argv[] = {NORVA_EXIT_PLAYING,        c.sensor, NORVA_REFERENCE_SETUP, status.c_str(),
                           c.hold ? "hold" : nullptr, nullptr};
    g_setenv("NORVA_SIM_SENSORS", c.sensor, TRUE);
    const ChildRun run = runChild(argv);
    const std::string &text = run.err;
    const int wait = run.wait;
    const bool hung = run.hung;
    const char *mode = c.hold ? " (first frame held)" : "";
    fail_if(hung, "%s%s: the program did not end: %s", c.sensor, mode, excerpt(text).c_str());
    fail_unless(text.find("Sanitizer") == std::string::npos, "%s%s: %s", c.sensor, mode, excerpt(text).c_str());
    fail_unless(WIFEXITED(wait), "%s%s: the program did not exit (wait status %d): %s", c.sensor, mode, wait,
                excerpt(text).c_str());
    fail_unless(WEXITSTATUS(wait) == c.status, "%s%s: exit status %d, not %d: %s", c.sensor, mode, WEXITSTATUS(wait),
                c.status, excerpt(text).c_str());
}
GST_END_TEST;

static Suite *norvasrc_exit_suite(void) {
    Suite *s = suite_create("norvasrc_exit");
    TCase *tc = tcase_create("exit");
    tcase_set_timeout(tc, 120);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_exit_while_playing, 0, G_N_ELEMENTS(kExitCases));
    return s;
}

GST_CHECK_MAIN(norvasrc_exit);
