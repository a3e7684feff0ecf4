#pragma once

// GoogleTest's Notification for the Windows build, whose compiler (the win32
// thread model) has no std::mutex or std::condition_variable: a manual-reset
// event. Put ahead of every translation unit that sees GoogleTest, with
// GTEST_HAS_NOTIFICATION_ set so that GoogleTest leaves its own out.
namespace testing::internal {

class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Lets every thread waiting for it go on.
  void Notify();
  // Blocks until Notify has been called.
  void WaitForNotification();

 private:
  void* event_;
};

}  // namespace testing::internal
