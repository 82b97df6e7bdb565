#pragma once

#include <boost/asio/io_context.hpp>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace sendMsg {

// One io_context per core, each run by a thread of its own. The main thread runs none, so it is
// free to wait for a stop signal.
//
// What a thread keeps in its thread-local state (kept connections, sessions) is bound to its
// context, and coroutines cut off by a stop may hold on to that state. So once every context has
// stopped, each thread destroys what its own context still holds, while its thread-local state
// lives, and then ends, which ends that state; the contexts themselves go last, with this object.
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();  // stops and joins the threads, if still running

  std::vector<boost::asio::io_context*> contexts() const;

  // Starts the threads; each runs its context, also while it has nothing to do, until stop().
  void run();
  // Stops every context and joins the threads, once each has destroyed the coroutines and
  // handlers its context still held.
  void stop();

 private:
  // An io_context whose pending work the thread that ran it can destroy.
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::unique_ptr<std::latch> stopped_;  // every thread's context has stopped running
};

}  // namespace sendMsg
