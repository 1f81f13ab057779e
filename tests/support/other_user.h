#ifndef NORVA_TEST_OTHER_USER_H
#define NORVA_TEST_OTHER_USER_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace norva_test {

/** The ordinary user the tests run tools as, and its group. */
constexpr uid_t kOrdinaryUser = 1234;
constexpr gid_t kOrdinaryGroup = 2345;

/**
 * The command line that runs `argv` (its program by its absolute path) as the user `uid` of the only group `gid`,
 * from root. The program may be one of this build from a checkout that user may not reach (below a home folder of
 * mode 0700): it runs in a view of its own in which the folders on the way to the build and the source tree are
 * open (tests/support/as_user_main.cpp), so that it starts and finds its libraries, its plug-ins and the setup files
 * it reads there, as from any checkout. What the program meets of files elsewhere is as the user meets it.
 */
std::vector<std::string> AsUser(const std::vector<std::string> &argv, uid_t uid = kOrdinaryUser,
                                gid_t gid = kOrdinaryGroup);

/**
 * Empty when AsUser runs this build's programs here; else why it cannot (not root, no mount namespace to open the
 * way to a checkout others may not enter), for a test to skip what needs it and say why. Found out once.
 */
const std::string &WhyNoOtherUser();

} // namespace norva_test

#endif
