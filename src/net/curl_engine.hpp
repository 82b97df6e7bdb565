#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/expected.hpp"

namespace net {

// One outbound transfer: a configured easy handle, and what to do when curl is done with it.
class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;
  virtual CURL* easy() const = 0;
  // What the engine does with a transfer whose handle has left the multi handle.
  enum class Next { Done, RunAgain };

  // Called on the engine's thread each time curl is done with the handle. Done: the transfer is
  // destroyed right after. RunAgain: the handle, reconfigured by the transfer, is run once more
  // (the next hop of a redirect). Must not block.
  virtual Next finished(CURLcode result) = 0;
};

// The process's one libcurl multi handle: the pool of kept-alive connections (HTTP/1.1 and
// multiplexed HTTP/2), the DNS cache and the TLS session cache, shared by every route.
//
// A dedicated thread owns the multi handle and drives it by its sockets: curl tells which
// sockets it waits on, the thread waits on them with epoll and hands curl only those that are
// ready, so each wake-up costs in proportion to the transfers that moved, not to all those in
// flight (ten thousand held alerts would otherwise be walked on every event). Transfers are
// handed over through a locked queue and an eventfd. One owner thread means the multi handle,
// which is not thread-safe, needs no lock of its own, and curl's callbacks never run on the
// server's threads.
class CurlEngine {
 public:
  // Initialises libcurl and starts the engine on the first call (not at program start, so an
  // idle process that never relays holds none of it). Fails while the engine cannot get its
  // descriptors; a later call tries again.
  static relay::Expected<CurlEngine*> shared();

  // Hands the transfer to the engine; returns at once.
  void run(std::unique_ptr<CurlTransfer> transfer);

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

 private:
  CurlEngine();

 public:
  ~CurlEngine();

 private:
  void loop();
  bool startQueued();
  void act(curl_socket_t socket, int events);
  void finishDone();
  void trimWhenDue();
  int waitMs() const;
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* engine, void* watched);
  static int onTimer(CURLM* multi, long timeoutMs, void* engine);

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wakeup_ = -1;  // eventfd, written when the queue stops being empty
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> active_;  // the engine thread's own
  std::size_t peakActive_ = 0;  // most in flight since memory was last handed back
  std::chrono::steady_clock::time_point trimAt_ = std::chrono::steady_clock::time_point::max();
  std::mutex mutex_;
  std::vector<std::unique_ptr<CurlTransfer>> queued_;  // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace net
