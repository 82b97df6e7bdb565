#include "sendMsg/io_threads.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>

namespace startup {

IoThreads::IoThreads() {
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

IoThreads::~IoThreads() {
  stop();
}

std::vector<boost::asio::io_context*> IoThreads::contexts() const {
  std::vector<boost::asio::io_context*> contexts;
  for (const auto& context : contexts_) contexts.push_back(context.get());
  return contexts;
}

void IoThreads::run() {
  for (const auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] {
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    });
  }
}

void IoThreads::stop() {
  for (const auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace startup
