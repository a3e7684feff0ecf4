// Threads on POSIX: the standard library's.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace qpf::platform {

// Gives thread counts, a lock paired with a condition that callers lock and unlock by hand, and a
// runner that returns once work has finished for each index.
unsigned hardware_threads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

unsigned listing_threads() { return hardware_threads(); }

struct Monitor::State {
  std::mutex mutex;
  std::condition_variable condition;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;
void Monitor::lock() { state_->mutex.lock(); }
void Monitor::unlock() { state_->mutex.unlock(); }

void Monitor::wait() {
  // The caller must already hold the lock; waiting releases it and takes it back before returning.
  std::unique_lock<std::mutex> held(state_->mutex, std::adopt_lock);
  state_->condition.wait(held);
  held.release();  // still held, by the caller
}

void Monitor::notify_all() { state_->condition.notify_all(); }

void run_on_threads(unsigned count, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> threads;
  std::vector<unsigned> left_over;
  threads.reserve(count);
  // Room taken now keeps push_back in the handler from throwing while started threads are
  // unjoined.
  left_over.reserve(count);
  for (unsigned i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (...) {  // std::system_error, or no memory for the thread's state
      left_over.push_back(i);
    }
  }
  if (count > 0) work(0);
  // With count 4, if thread 2 failed to start, work(2) runs here after work(0), so no index may
  // wait for a later one.
  for (const unsigned i : left_over) work(i);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace qpf::platform
