#include "internal/platform/signals/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace vorn::platform::signals {
namespace {

// Each case runs in a forked child: Setup must come before any thread, and a
// signal nobody asked for ends the process.

TEST(SignalsDeathTest, ASignalBeforeAnyRequestEndsTheProcess) {
  EXPECT_EXIT(
      {
        signals::Setup();
        kill(getpid(), SIGINT);
        usleep(500 * 1000);
        _exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(SignalsDeathTest, ASignalAfterSubscribeWaitsForWait) {
  EXPECT_EXIT(
      {
        signals::Setup();
        signals::Subscribe();
        kill(getpid(), SIGINT);
        usleep(100 * 1000);  // the dispatcher takes it before anyone waits
        _exit(Wait() == SIGINT ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vorn::platform::signals
