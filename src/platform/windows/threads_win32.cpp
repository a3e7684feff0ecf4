// Threads on Windows: CreateThread, an SRW lock and a condition variable.

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32_support.hpp"

namespace qpf::platform {

namespace {

// Runs one callable under the indices 0 to count - 1, spread over threads, and offers a lock
// paired with a condition variable. Each new thread gets a pointer to its own Call, which borrows
// the callable; run_call turns it back into work(index).
struct Call {
  const std::function<void(unsigned)>* work;
  unsigned index;
};

DWORD WINAPI run_call(void* argument) {
  const Call& call = *static_cast<const Call*>(argument);
  (*call.work)(call.index);
  return 0;
}

// A worker keeps one open listing and a few paths: far less than the
// stack the exe reserves for its main thread, which is the default here.
constexpr SIZE_T kWorkerStack = 1024 * 1024;

}  // namespace

unsigned hardware_threads() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1 : static_cast<unsigned>(info.dwNumberOfProcessors);
}

unsigned listing_threads() {
  const unsigned machine = hardware_threads();
  return win32::running_under_wine() ? std::min(machine, 2U) : machine;
}

struct Monitor::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;
void Monitor::lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::unlock() { ReleaseSRWLockExclusive(&state_->lock); }
// The caller must hold the lock: it is released while sleeping and held again on return. Wakeups
// can be spurious, so the awaited condition must be checked again in a loop.
void Monitor::wait() { SleepConditionVariableSRW(&state_->condition, &state_->lock, INFINITE, 0); }
void Monitor::notify_all() { WakeAllConditionVariable(&state_->condition); }

void run_on_threads(unsigned count, const std::function<void(unsigned)>& work) {
  std::vector<Call> calls;
  calls.reserve(count);
  // Filled completely before the first thread starts, since threads keep pointers to these
  // elements.
  for (unsigned i = 0; i < count; ++i) calls.push_back(Call{&work, i});
  std::vector<HANDLE> threads;
  std::vector<unsigned> left_over;
  threads.reserve(count);
  left_over.reserve(count);
  for (unsigned i = 1; i < count; ++i) {
    const HANDLE thread = CreateThread(nullptr, kWorkerStack, run_call, &calls[i],
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      // An index without a thread still runs, on the caller: with count 4 and thread 2 refused,
      // the caller runs 0, then 2.
      left_over.push_back(i);
    } else {
      threads.push_back(thread);
    }
  }
  if (count > 0) work(0);
  for (const unsigned i : left_over) work(i);
  // Waiting keeps `calls` and `work` alive until no thread uses them.
  for (const HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

}  // namespace qpf::platform
