// The thread primitive: every call made once, all of them at once.

#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.hpp"

namespace qpf::platform {
namespace {

TEST(RunOnThreads, MakesEveryCallOnceAndAllAtOnce) {
  for (const unsigned count : {0U, 1U, 2U, 8U}) {
    Monitor monitor;
    std::vector<int> calls(count, 0);
    unsigned arrived = 0;
    run_on_threads(count, [&](unsigned i) {
      MonitorLock hold(monitor);
      ++calls[i];
      ++arrived;
      monitor.notify_all();
      // Each call waits for all the others: this ends only if they run at once.
      while (arrived < count) monitor.wait();
    });
    EXPECT_EQ(calls, std::vector<int>(count, 1)) << count << " call(s)";
  }
  EXPECT_GE(hardware_threads(), 1U);
}

}  // namespace
}  // namespace qpf::platform
