#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "core/tcp_stream.hpp"

namespace server {

// The places of a listener that serves a few connections on one thread, such as the admin
// listener. A connection that waits for a request keeps its place only until a newer connection
// needs it: when every place is held, a new connection takes the place of the one that has been
// waiting longest, which is closed. Connections answering a request are never closed so; when
// every one is, a new connection gets no place. Used on the listener's thread only.
class ConnectionPlaces : public std::enable_shared_from_this<ConnectionPlaces> {
 public:
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

    // From now on waiting for a request, and so the first to go after those waiting longer;
    // or, with false, answering one.
    void setWaiting(bool waiting);

   private:
    friend class ConnectionPlaces;
    struct Holder {
      core::TcpStream* stream;
      bool waiting = true;
      bool evicted = false;
      std::uint64_t waitingSince = 0;  // a stamp: later waits have larger ones
    };
    Place(std::shared_ptr<ConnectionPlaces> places, std::list<Holder>::iterator holder);

    std::shared_ptr<ConnectionPlaces> places_;
    std::list<Holder>::iterator holder_;
  };

  explicit ConnectionPlaces(std::size_t capacity) : capacity_(capacity) {}

  // A place for a new connection on `stream`, which must outlive it, waiting for its first
  // request; nothing when every place is held by a connection that is answering.
  std::optional<Place> take(core::TcpStream& stream);

 private:
  std::size_t capacity_;
  std::size_t held_ = 0;  // holders not evicted
  std::uint64_t nextStamp_ = 0;
  std::list<Place::Holder> holders_;
};

}  // namespace server
