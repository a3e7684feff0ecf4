#include "app/frame.hpp"
#include "platform/platform.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _WIN32
// -municode: the entry point takes the wide command line, which the platform
// layer reads again through GetCommandLineW.
int wmain(int, wchar_t**) {
  qpf::platform::prepare_process();
  return qpf::app::run(qpf::platform::process_arguments(0, nullptr));
}
#else
int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A run with several files reads each into a buffer the size of the file
  // and frees it after: memory freed stays with the process, and buffers up
  // to the largest threshold come from the heap, so that the next file
  // takes pages already there instead of fresh ones from the system. (The
  // heap does not grow by more than it is asked for: a run near its memory
  // limit fails no sooner than before.)
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  qpf::platform::prepare_process();
  return qpf::app::run(qpf::platform::process_arguments(argc, argv));
}
#endif
