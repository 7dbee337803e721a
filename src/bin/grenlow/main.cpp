// grenlow: carries a local UDP datagram flow across a WebRTC data channel.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "run_sequence.hpp"

#if defined(GRENLOW_USE_MIMALLOC)
#include <mimalloc-new-delete.h>
#include <mimalloc.h>

#include <memory>

namespace {

// GRENLOW_ALLOCATOR_REPORT=1 prints which allocator serves malloc and
// operator new inside this very process; the tests use it.
void report_allocator() {
  const char* wanted = std::getenv("GRENLOW_ALLOCATOR_REPORT");
  if (wanted == nullptr || std::string_view(wanted) != "1") {
    return;
  }
  void* raw = std::malloc(64);
  const auto boxed = std::make_unique<int>(7);
  const bool malloc_ok = mi_is_in_heap_region(raw);
  const bool new_ok = mi_is_in_heap_region(boxed.get());
  std::free(raw);
  std::fprintf(stderr, "allocator: mimalloc %d, malloc %s, operator new %s\n", mi_version(), malloc_ok ? "yes" : "no",
               new_ok ? "yes" : "no");
}

}  // namespace
#else
namespace {
void report_allocator() {
  if (std::getenv("GRENLOW_ALLOCATOR_REPORT") != nullptr) {
    std::fprintf(stderr, "allocator: system (sanitizer build)\n");
  }
}
}  // namespace
#endif

int main(int argc, char** argv) {
  // A closed standard output or relay connection must give an error value,
  // not kill the process silently.
  (void)std::signal(SIGPIPE, SIG_IGN);
  report_allocator();
  const int status = grenlow::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Forwarding threads are never joined: the process ends without waiting.
  std::_Exit(status);
}
