#include "app/frame.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
// -municode: the entry point takes the wide command line, which the platform
// layer reads again through GetCommandLineW.
int wmain(int, wchar_t**) {
  qpf::platform::prepare_process();
  return qpf::app::run(qpf::platform::process_arguments(0, nullptr));
}
#else
int main(int argc, char** argv) {
  qpf::platform::prepare_process();
  return qpf::app::run(qpf::platform::process_arguments(argc, argv));
}
#endif
