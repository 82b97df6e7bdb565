/*
 * Hands out a fixed number of connection places, evicting the longest waiter when all are held. An
 * evicted holder stops counting in held_ at once but stays in the list until its Place is
 * destroyed, because that Place still keeps an iterator to it.
 */
#include "server/connection_places.hpp"

#include <utility>

namespace server {

std::optional<ConnectionPlaces::Place> ConnectionPlaces::take(core::TcpStream& stream) {
  if (held_ == capacity_) {
    Place::Holder* longest = nullptr;
    for (Place::Holder& holder : holders_) {
      if (holder.waiting && !holder.evicted &&
          (longest == nullptr || holder.waitingSince < longest->waitingSince)) {
        longest = &holder;
      }
    }
    if (longest == nullptr) return std::nullopt;
    // Its wait ends with an error; its place is let go when its connection's coroutine ends.
    longest->evicted = true;
    longest->stream->close();
    --held_;
  }
  ++held_;
  holders_.push_back({&stream, true, false, nextStamp_++});
  return Place(shared_from_this(), std::prev(holders_.end()));
}

ConnectionPlaces::Place::Place(std::shared_ptr<ConnectionPlaces> places,
                               std::list<Holder>::iterator holder)
    : places_(std::move(places)), holder_(holder) {}

ConnectionPlaces::Place::Place(Place&& other) noexcept
    : places_(std::move(other.places_)), holder_(other.holder_) {}

ConnectionPlaces::Place::~Place() {
  if (!places_) return;  // moved from
  // Eviction has already given this place back; taking it off again would make held_ too small.
  if (!holder_->evicted) --places_->held_;
  places_->holders_.erase(holder_);
}

void ConnectionPlaces::Place::setWaiting(bool waiting) {
  // Repeating true keeps the old stamp, so a connection does not lose its rank among the waiting.
  if (waiting && !holder_->waiting) holder_->waitingSince = places_->nextStamp_++;
  holder_->waiting = waiting;
}

}  // namespace server
