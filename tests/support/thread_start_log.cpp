// Preloaded into the unit tests by threaded_unit_tests.py: writes a line to standard output
// each time the process starts a thread, between the lines GoogleTest writes around each test.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {
// Processes the tests start (servers, openssl) are not under watch.
[[gnu::constructor]] void stopInheriting() {
  unsetenv("LD_PRELOAD");
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // write(2), not stdio: the line lands in order with GoogleTest's flushed output.
  static constexpr char line[] = "@@ thread started\n";
  [[maybe_unused]] auto written = write(STDOUT_FILENO, line, sizeof line - 1);
  return create(thread, attributes, start, argument);
}
