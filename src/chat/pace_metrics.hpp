#pragma once

#include "chat/paced_alert.hpp"

namespace chat {

// The pacer's events counted in the relay's metrics, per route (a route being its place in the
// route table, as PacedAlert::route). Holds nothing: one serves every pacer.
class PaceMetrics final : public PaceEvents {
 public:
  void waiting(std::size_t route, int change) override;
  void merged(std::size_t route, std::size_t alerts) override;
  void gaveUp(std::size_t route) override;
  void refused(std::size_t route) override;
  void rateLimited(std::size_t route) override;
};

}  // namespace chat
