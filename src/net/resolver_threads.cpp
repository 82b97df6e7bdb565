/*
 * Runs blocking `getaddrinfo` calls on a small pool of detached threads and hands each outcome to
 * those still waiting for it. A request joins the job already held under its host and port, or
 * queues a new one and starts or wakes a thread. `mutex_` guards the jobs, the queue and the
 * thread counts and is released during the lookup and the handover; `deliveryMutex_` guards the
 * handover alone, so that `stopDelivering` can wait for it without waiting for a slow lookup.
 */
#include "net/resolver_threads.hpp"

#include <netdb.h>
#include <pthread.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace net {
namespace {

namespace asio = boost::asio;

constexpr auto kIdleThreadLife = std::chrono::seconds(30);

// The same errors, with the same texts, as the resolver of the I/O library.
boost::system::error_code lookupError(int code) {
  switch (code) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      // `errno` still belongs to `getaddrinfo` only because nothing runs between that call and
      // this one; keep it so.
      return {errno, asio::error::get_system_category()};
  }
}

LookupOutcome resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type and protocol, `getaddrinfo` may list the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // No name is the local host, as the system's resolver takes it (a mail server on ":25").
  int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                           port.empty() ? nullptr : port.c_str(), &hints, &list);
  if (code != 0) return {lookupError(code), nullptr};
  auto addresses = std::make_shared<Addresses>();
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    endpoint.resize(entry->ai_addrlen);
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    addresses->push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return {{}, std::move(addresses)};
}

class ResolverThreads {
 public:
  static ResolverThreads& instance() {
    // Never destroyed: a thread may still be in getaddrinfo when the process ends.
    static ResolverThreads& threads = *new ResolverThreads;
    return threads;
  }

  // The job stays in `jobs_` while its lookup runs, so a late request for the same key only adds
  // its waiter and shares the answer.
  void add(const std::string& host, const std::string& port, std::weak_ptr<LookupWaiter> waiter) {
    std::string key = host + " " + port;
    std::lock_guard lock(mutex_);
    auto [job, fresh] = jobs_.try_emplace(key, Job{host, port, {}});
    job->second.waiters.push_back(std::move(waiter));
    if (!fresh) return;
    // The queue is compared with `idle_` because a notified thread counts as idle until it wakes.
    // With one idle thread, a first lookup (1 > 1 fails) notifies it; a second one right after (2
    // > 1) starts another thread.
    queue_.push_back(std::move(key));
    // Every queued lookup gets a thread of its own while there are threads to be had.
    if (queue_.size() > idle_ && threads_ < kResolverThreads && startThread()) return;
    work_.notify_one();
  }

  void stopDelivering() {
    std::lock_guard lock(deliveryMutex_);
    delivering_ = false;
  }

 private:
  struct Job {
    std::string host;
    std::string port;
    std::vector<std::weak_ptr<LookupWaiter>> waiters;
  };

  bool startThread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, &ResolverThreads::run, this) == 0;
    pthread_attr_destroy(&attributes);
    // The caller holds `mutex_`, so the new thread cannot reach its own `--threads_` before it has
    // been counted.
    if (started) ++threads_;
    return started;
  }

  static void* run(void* self) {
    static_cast<ResolverThreads*>(self)->work();
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // The predicate is tested before sleeping, so a new thread takes its job without being
      // notified, and a busy one finds work queued meanwhile. False means the queue is still empty
      // after the whole wait.
      bool hasWork = work_.wait_for(lock, kIdleThreadLife, [this] { return !queue_.empty(); });
      --idle_;
      if (!hasWork) break;
      // The search cannot fail: a job leaves `jobs_` only through the thread that took its key off
      // the queue.
      auto job = jobs_.find(queue_.front());
      queue_.pop_front();
      if (!anyoneWaits(job->second)) {
        jobs_.erase(job);
        continue;
      }
      // Copied because the lock is dropped next: insertions by other threads may rehash the map
      // and invalidate `job`, which is also why the job is found again by key afterwards.
      std::string host = job->second.host, port = job->second.port;
      lock.unlock();
      LookupOutcome outcome = resolve(host, port);
      lock.lock();
      // Whoever asks from now on starts a new lookup.
      auto done = jobs_.extract(host + " " + port);
      lock.unlock();
      // `mutex_` is free here, so handing over holds up no new request.
      deliver(done.mapped().waiters, outcome);
      lock.lock();
    }
    --threads_;
  }

  void deliver(const std::vector<std::weak_ptr<LookupWaiter>>& waiters,
               const LookupOutcome& outcome) {
    // Held for the whole batch, so `stopDelivering` returns only when no handover is under way. A
    // waiter's `deliver` must not call it: the thread would lock this mutex twice.
    std::lock_guard lock(deliveryMutex_);
    if (!delivering_) return;
    for (const auto& held : waiters) {
      // The lock keeps the waiter alive during the call, and may leave this thread the last to
      // release it.
      if (auto waiter = held.lock()) waiter->deliver(outcome);
    }
  }

  static bool anyoneWaits(const Job& job) {
    for (const auto& waiter : job.waiters) {
      if (!waiter.expired()) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::unordered_map<std::string, Job> jobs_;  // queued or running, by host and port
  std::deque<std::string> queue_;              // the keys of the jobs no thread has taken up
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::mutex deliveryMutex_;  // held while outcomes are handed over
  bool delivering_ = true;
};

}  // namespace

void resolveOnSystemThreads(const std::string& host, const std::string& port,
                            std::weak_ptr<LookupWaiter> waiter) {
  ResolverThreads::instance().add(host, port, std::move(waiter));
}

void stopDeliveringLookups() {
  ResolverThreads::instance().stopDelivering();
}

}  // namespace net
