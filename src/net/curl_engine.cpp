#include "net/curl_engine.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace net {
namespace {

// Connections kept open for reuse once idle, over all hosts.
constexpr long kKeptConnections = 64;
constexpr std::chrono::seconds kTrimDelay{1};

// Each alert in flight holds its caller's descriptor and one to its chat service. Outbound
// connections get at most half of the descriptors, so that in a storm the last alerts wait for
// a connection to free up instead of failing at once for want of a descriptor. 0: no cap.
long outboundConnectionCap() {
  constexpr rlim_t kOwnDescriptors = 64;  // listener, epoll, eventfd, log, library files
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  if (limit.rlim_cur <= 2 * kOwnDescriptors) return kKeptConnections;
  return static_cast<long>((limit.rlim_cur - kOwnDescriptors) / 2);
}

}  // namespace

relay::Expected<CurlEngine*> CurlEngine::shared() {
  static std::atomic<CurlEngine*> started{nullptr};
  static std::mutex starting;
  if (CurlEngine* engine = started.load(std::memory_order_acquire)) return engine;
  std::lock_guard lock(starting);
  if (CurlEngine* engine = started.load(std::memory_order_relaxed)) return engine;
  // Kept for the life of the process: requests in flight at exit are cut off with it.
  std::unique_ptr<CurlEngine> engine(new CurlEngine());
  if (!engine->thread_.joinable()) {
    return relay::Error{std::string("cannot start the HTTP client: ") + std::strerror(errno)};
  }
  started.store(engine.get(), std::memory_order_release);
  return engine.release();
}

// Starts the thread only if every resource could be had; a later call tries again, so running
// out of descriptors at the first alert does not disable the client for good.
CurlEngine::CurlEngine() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wakeup_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wakeup_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event) != 0) return;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);  // alerts never queue behind
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, outboundConnectionCap());  // others
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  thread_ = std::thread([this] { loop(); });
}

CurlEngine::~CurlEngine() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    eventfd_write(wakeup_, 1);
    thread_.join();
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }
  if (wakeup_ >= 0) close(wakeup_);
  if (epoll_ >= 0) close(epoll_);
}

void CurlEngine::run(std::unique_ptr<CurlTransfer> transfer) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    wasEmpty = queued_.empty();
    queued_.push_back(std::move(transfer));
  }
  // The engine drains the eventfd before it takes the queue, so one write per batch is enough.
  if (wasEmpty) eventfd_write(wakeup_, 1);
}

int CurlEngine::onSocket(CURL*, curl_socket_t socket, int what, void* self, void* watched) {
  auto* engine = static_cast<CurlEngine*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(engine->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    curl_multi_assign(engine->multi_, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  event.data.fd = socket;
  if (watched == nullptr) {
    epoll_ctl(engine->epoll_, EPOLL_CTL_ADD, socket, &event);
    curl_multi_assign(engine->multi_, socket, engine);
  } else {
    epoll_ctl(engine->epoll_, EPOLL_CTL_MOD, socket, &event);
  }
  return 0;
}

int CurlEngine::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* engine = static_cast<CurlEngine*>(self);
  engine->deadline_ = timeoutMs < 0
                          ? std::chrono::steady_clock::time_point::max()
                          : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

int CurlEngine::waitMs() const {
  auto next = std::min(deadline_, trimAt_);
  if (next == std::chrono::steady_clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Takes what was handed over; false once the engine is stopping.
bool CurlEngine::startQueued() {
  eventfd_t ignored;
  eventfd_read(wakeup_, &ignored);
  std::vector<std::unique_ptr<CurlTransfer>> incoming;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    incoming.swap(queued_);
  }
  for (std::unique_ptr<CurlTransfer>& transfer : incoming) {
    CURL* easy = transfer->easy();
    // Beyond the kept connections every connection is busy, and one that finishes is closed at
    // once, so curl's search for an idle one, and for the oldest to close, walks every
    // connection for nothing: thousands of held alerts made that quadratic.
    long crowded = active_.size() >= static_cast<std::size_t>(kKeptConnections) ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, crowded);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, crowded);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfer->finished(CURLE_FAILED_INIT);
      continue;
    }
    active_.emplace(easy, std::move(transfer));
  }
  peakActive_ = std::max(peakActive_, active_.size());
  return true;
}

void CurlEngine::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
}

void CurlEngine::finishDone() {
  int queuedMessages = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queuedMessages)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;  // message is invalid once the handle is removed
    curl_multi_remove_handle(multi_, easy);
    auto node = active_.extract(easy);
    if (!node || node.mapped()->finished(result) == CurlTransfer::Next::Done) continue;
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) {
      active_.insert(std::move(node));
    } else {
      node.mapped()->finished(CURLE_FAILED_INIT);
    }
  }
  // After a storm of held alerts the allocator keeps their freed memory for ever: hand it back
  // a moment after the storm has passed, when the callers' connections have closed too. A quiet
  // trickle never gets here, so this costs nothing per alert.
  if (active_.empty() && peakActive_ > static_cast<std::size_t>(kKeptConnections)) {
    trimAt_ = std::chrono::steady_clock::now() + kTrimDelay;
    peakActive_ = 0;
  }
}

void CurlEngine::trimWhenDue() {
  if (std::chrono::steady_clock::now() < trimAt_) return;
  trimAt_ = std::chrono::steady_clock::time_point::max();
  if (active_.empty()) malloc_trim(0);
}

void CurlEngine::loop() {
  std::array<epoll_event, 256> events;
  while (true) {
    int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
    if (ready < 0 && errno != EINTR) ready = 0;
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[i];
      if (event.data.fd == wakeup_) {
        if (!startQueued()) {
          // Only reached when the process exits: whoever waits on these is gone with it.
          for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
          return;
        }
        continue;
      }
      int mask = (event.events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                 (event.events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                 (event.events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      act(event.data.fd, mask);
    }
    if (std::chrono::steady_clock::now() >= deadline_) act(CURL_SOCKET_TIMEOUT, 0);
    finishDone();
    trimWhenDue();
  }
}

}  // namespace net
