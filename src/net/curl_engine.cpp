#include "net/curl_engine.hpp"

#include <unordered_map>
#include <utility>

namespace net {
namespace {

// Connections kept open for reuse once idle, over all hosts.
constexpr long kKeptConnections = 64;

}  // namespace

CurlEngine& CurlEngine::shared() {
  static CurlEngine engine;
  return engine;
}

CurlEngine::CurlEngine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);   // no cap: alerts never queue
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);  // behind one another
  thread_ = std::thread([this] { loop(); });
}

CurlEngine::~CurlEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
  curl_global_cleanup();
}

void CurlEngine::run(std::unique_ptr<CurlTransfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void CurlEngine::loop() {
  std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> active;
  while (true) {
    std::vector<std::unique_ptr<CurlTransfer>> incoming;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(queued_);
    }
    for (std::unique_ptr<CurlTransfer>& transfer : incoming) {
      CURL* easy = transfer->easy();
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->finished(CURLE_FAILED_INIT);
        continue;
      }
      active.emplace(easy, std::move(transfer));
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queuedMessages = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queuedMessages)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;  // message is invalid once the handle is removed
      curl_multi_remove_handle(multi_, easy);
      auto node = active.extract(easy);
      if (!node || node.mapped()->finished(result) == CurlTransfer::Next::Done) continue;
      if (curl_multi_add_handle(multi_, easy) == CURLM_OK) {
        active.insert(std::move(node));
      } else {
        node.mapped()->finished(CURLE_FAILED_INIT);
      }
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Only reached when the process exits: whoever waits on these is gone with it.
  for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi_, easy);
}

}  // namespace net
