/*
 * Creates the contexts at construction, so work can be bound to them before run() starts the
 * threads; a shared latch orders the teardown that stop() sets off.
 */
#include "sendMsg/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <cstddef>

#include "core/io_thread_count.hpp"

namespace sendMsg {

IoThreads::IoThreads() {
  const unsigned count = core::ioThreadCount();
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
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
  // Sized before any thread starts: with 4 contexts, the fourth arrival releases all four.
  stopped_ = std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(contexts_.size()));
  for (const auto& context : contexts_) {
    threads_.emplace_back([io = context.get(), stopped = stopped_.get()] {
      {
        auto work = boost::asio::make_work_guard(*io);
        io->run();
      }
      // Once no thread runs a handler, none can post to this context while it is shut down.
      stopped->arrive_and_wait();
      io->shutdown();
    });
  }
}

void IoThreads::stop() {
  // Stop all before joining any: a thread waits at the latch for the others, so stopping and
  // joining one by one would deadlock.
  for (const auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) thread.join();
  // Leaves nothing to join when the destructor calls stop() again.
  threads_.clear();
}

}  // namespace sendMsg
