/*
 * Prepares what calls to one URL have in common and keeps recent results in a small ring for each
 * thread.
 */
#include "net/call_target.hpp"

#include <utility>

#include "net/connector.hpp"

namespace net {

core::Expected<CallTarget> callTargetOf(UrlTarget target) {
  // Both texts are taken before target is moved into approachTo.
  std::string authority = target.authority();
  std::string authorization = target.userInfo.empty() ? "" : basicCredentials(target.userInfo);
  core::Expected<Approach> approach = approachTo(std::move(target));
  if (!approach) return approach.error();
  return CallTarget{std::move(*approach), std::move(authority), std::move(authorization)};
}

RecentCallTargets& RecentCallTargets::ofThisThread() {
  thread_local RecentCallTargets recent;
  return recent;
}

std::shared_ptr<const CallTarget> RecentCallTargets::find(std::string_view url) const {
  for (const Entry& entry : entries_) {
    // Testing target skips unfilled slots, whose empty url would otherwise match an empty search.
    if (entry.target && entry.url == url) return entry.target;
  }
  return nullptr;
}

void RecentCallTargets::keep(std::string_view url, std::shared_ptr<const CallTarget> target) {
  if (url.size() > kMaxUrlBytes) return;
  Entry& entry = entries_[next_];
  // Slot 7 is followed by slot 0, so the ninth URL kept replaces the first.
  next_ = (next_ + 1) % kKept;
  entry.url.assign(url);
  entry.target = std::move(target);
}

}  // namespace net
