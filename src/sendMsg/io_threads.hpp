#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace startup {

// One io_context per core, each run by a thread of its own. The main thread runs none, so it is
// free to wait for a stop signal, and every thread that runs a context ends before the contexts
// are destroyed (what a thread keeps in its thread-local state is bound to its context).
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();  // stops and joins the threads, if still running

  std::vector<boost::asio::io_context*> contexts() const;

  // Starts the threads; each runs its context, also while it has nothing to do, until stop().
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace startup
