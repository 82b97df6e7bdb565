#include "core/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace core {
namespace {

// A line's write takes about a microsecond. A thread that finds the lock held spins for a while
// before it sleeps: sleeping and being woken would cost both threads a context switch and a
// futex call each, many times the wait.
class LineLock {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

LineLock logLock;

// Formatting the local time costs more than the rest of a line; once per second and thread.
void appendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = 0;
  thread_local char stamp[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    cachedSecond = now;
  }
  out.append(stamp, length);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a broken standard error
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {

void appendLogLine(std::string& line, std::initializer_list<std::string_view> operands) {
  std::size_t size = 21;
  for (std::string_view op : operands) size += op.size() + 1;
  line.reserve(line.size() + size);
  appendTimestamp(line);
  for (std::string_view op : operands) {
    line += ' ';
    line += op;
  }
  line += '\n';
}

}  // namespace

std::string formatLogLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  appendLogLine(line, operands);
  return line;
}

void logLine(std::initializer_list<std::string_view> operands) {
  // Formatted into the thread's own buffer, kept for its next line: no allocation per line.
  // One that grew past the usual size is let go.
  constexpr std::size_t kKeptCapacity = 4096;
  thread_local std::string line;
  line.clear();
  appendLogLine(line, operands);
  {
    std::lock_guard lock(logLock);
    writeAll(STDERR_FILENO, line);
  }
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

}  // namespace core
