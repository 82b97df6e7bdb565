#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "net/approach.hpp"
#include "net/url_target.hpp"

namespace net {

// What every call to one URL needs and none changes: the URL taken apart, how it is reached,
// and the request's Host and Authorization values.
struct CallTarget {
  Approach approach;
  std::string authority;      // host[:port], as the Host header or :authority carries it
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
};

// Fails as approachTo does.
core::Expected<CallTarget> callTargetOf(UrlTarget target);

// The call targets of the last URLs a thread called, so that a chat service's URL is taken
// apart and its proxy chosen once rather than for every alert. Only the thread's own calls use
// it: no locks. A call holds its target while it runs, whatever this forgets meanwhile.
class RecentCallTargets {
 public:
  static constexpr std::size_t kKept = 8;
  // Longer URLs are not kept: each kept URL is memory held for as long as the thread runs.
  static constexpr std::size_t kMaxUrlBytes = 2048;

  static RecentCallTargets& ofThisThread();

  std::shared_ptr<const CallTarget> find(std::string_view url) const;
  // Takes the place of the least recently kept when all are taken.
  void keep(std::string_view url, std::shared_ptr<const CallTarget> target);

 private:
  struct Entry {
    std::string url;
    std::shared_ptr<const CallTarget> target;
  };
  std::array<Entry, kKept> entries_;
  std::size_t next_ = 0;
};

}  // namespace net
