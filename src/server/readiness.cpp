/*
 * Holds one process-wide atomic flag behind a setter and a getter; it starts false, so readiness
 * must be announced.
 */
#include "server/readiness.hpp"

#include <atomic>

namespace server {
namespace {

std::atomic<bool> listenerAccepting{false};

}  // namespace

void setAccepting(bool accepting) {
  listenerAccepting.store(accepting, std::memory_order_release);
}

bool accepting() {
  return listenerAccepting.load(std::memory_order_acquire);
}

}  // namespace server
