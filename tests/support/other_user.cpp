/*
 * Builds the command line that hands a program to the helper NORVA_AS_USER, and finds out by
 * running such a line whether that works here, keeping the answer for the rest of the process.
 */
#include "support/other_user.h"

#include <unistd.h>

#include "support/hostile_files.h"

namespace norva_test {

std::vector<std::string> AsUser(const std::vector<std::string> &argv, uid_t uid, gid_t gid) {
    std::vector<std::string> run = {NORVA_AS_USER, std::to_string(uid), std::to_string(gid)};
    run.insert(run.end(), argv.begin(), argv.end());
    return run;
}

namespace {

std::string whyNot() {
    if (geteuid() != 0)
        return "needs root to run a tool as another user";
    // The user reaches the helper itself (a program of this build) in the view the helper makes.
    switch (ExitStatusWithin(60, AsUser({"/usr/bin/test", "-x", NORVA_AS_USER}))) {
    case 0:
        return "";
    // The test program itself ends with 0, 1 or 2, so 3 and 4 are the helper's own.
    case 3:
        return "this build lies below a folder other users may not enter, and no mount namespace can be made here "
               "to open the way";
    case 4:
        return "cannot become another user here";
    default:
        return "another user cannot run this build's programs here";
    }
}

} // namespace

const std::string &WhyNoOtherUser() {
    static const std::string why = whyNot();
    return why;
}

} // namespace norva_test
