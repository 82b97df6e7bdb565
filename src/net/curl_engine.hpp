#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
// A dedicated thread owns the multi handle and sleeps in curl_multi_poll; transfers are handed
// over through a locked queue and a curl_multi_wakeup. One owner thread means the multi handle,
// which is not thread-safe, needs no lock of its own, and curl's callbacks never run on the
// server's threads; requests wait as queued transfers, not as blocked threads.
class CurlEngine {
 public:
  // Initialises libcurl and starts the engine on the first call (not at program start, so an
  // idle process that never relays holds none of it).
  static CurlEngine& shared();

  // Hands the transfer to the engine; returns at once.
  void run(std::unique_ptr<CurlTransfer> transfer);

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

 private:
  CurlEngine();
  ~CurlEngine();
  void loop();

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<CurlTransfer>> queued_;  // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace net
