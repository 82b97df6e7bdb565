#include "core/tcp_stream.hpp"

namespace core {

TcpStream::TcpStream(const executor_type& executor) : core_(std::make_shared<Core>(executor)) {}

TcpStream::TcpStream(socket_type socket) : core_(std::make_shared<Core>(std::move(socket))) {}

TcpStream::~TcpStream() {
  if (core_) close();
}

bool TcpStream::expired() const {
  return core_->expiry != time_point::max() && std::chrono::steady_clock::now() >= core_->expiry;
}

void TcpStream::close() {
  boost::system::error_code ignored;
  core_->socket.close(ignored);
  core_->timer.cancel();  // its pending wait lets go of the core
}

// Sets the timer for the expiry unless it is already set for that time or earlier; when it
// fires, an expiry since moved later sets it again, and a past expiry cancels what waits.
void TcpStream::watch(const std::shared_ptr<Core>& core) {
  if (core->expiry == time_point::max() || core->armedFor <= core->expiry) return;
  core->armedFor = core->expiry;
  core->timer.expires_at(core->expiry);  // a wait still pending for later ends as aborted
  core->timer.async_wait([core](boost::system::error_code error) {
    if (error == boost::asio::error::operation_aborted) return;  // set again, or closed
    core->armedFor = time_point::max();
    if (core->expiry == time_point::max() || !core->socket.is_open()) return;
    if (std::chrono::steady_clock::now() < core->expiry) {
      watch(core);
    } else {
      boost::system::error_code ignored;
      core->socket.cancel(ignored);
    }
  });
}

}  // namespace core
