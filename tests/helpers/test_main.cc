// The main of every test program: the checks of who calls an object one
// thread owns (platform/thread.h) are on in every test, whatever the build,
// then the tests run.
#include <gtest/gtest.h>

#include "platform/thread.h"

int main(int argc, char** argv) {
  doz::TurnOnThreadChecks();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
