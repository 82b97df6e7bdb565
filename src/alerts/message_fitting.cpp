/*
 * Keeps message text within an envelope's room, counted by Envelope::measure and not by string
 * length. textRoom works out the budget for one alert text, firstThatFits and cutToFit bring a
 * text within a budget, and fillMessage joins whole texts and closes with a count of the rest.
 * Sizes are added up piece by piece, so the results hold only while joined pieces measure no more
 * than the sum of their parts.
 */
#include "alerts/message_fitting.hpp"

#include <algorithm>

#include "alerts/payload.hpp"
#include "alerts/text_safety.hpp"

namespace alerts {
namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026

// The end of the longest prefix of `line` that measures at most `room`, at a UTF-8 boundary.
std::size_t fittingPrefix(const Envelope& envelope, std::string_view line, std::size_t room) {
  std::size_t low = 0;
  std::size_t high = line.size();
  while (low < high) {  // the measure grows with the prefix
    // Rounded up so that the range shrinks even with two candidates left: for low 4 and high 5 it
    // tries 5, where rounding down would try 4 again without end.
    std::size_t middle = low + (high - low + 1) / 2;
    if (envelope.measure(line.substr(0, middle)) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return utf8Prefix(line, low).size();
}

// Backs `end` off to before a link, image or tag that the prefix opens and does not close.
std::size_t beforeOpenMarkup(std::string_view line, std::size_t end) {
  std::string_view prefix = line.substr(0, end);
  std::size_t open = prefix.find_last_of("[(<");
  if (open == std::string_view::npos) return end;
  char close = prefix[open] == '[' ? ']' : prefix[open] == '(' ? ')' : '>';
  if (prefix.find(close, open) != std::string_view::npos) {
    // "[text]" may still go on to "(target)".
    if (close == ']' && prefix.find('(', open) != std::string_view::npos &&
        prefix.find(')', prefix.find('(', open)) == std::string_view::npos) {
      return open;
    }
    return end;
  }
  // The last opener has no closer: "see [the log" with end 12 goes back to 4.
  return open;
}

}  // namespace

std::string moreAlertsLine(std::uint64_t count) {
  return "... and " + std::to_string(count) + (count == 1 ? " more alert" : " more alerts");
}

std::size_t textRoom(const Envelope& envelope, std::string_view lead) {
  std::size_t taken = envelope.measure(moreAlertsLine(UINT64_MAX)) +
                      2 * envelope.measure(kTextSeparator) + envelope.measure(lead);
  return envelope.room() > taken ? envelope.room() - taken : 0;
}

std::string firstThatFits(const Envelope& envelope, std::size_t room, int levels,
                          const std::function<std::string(int level)>& candidate) {
  std::string text;
  for (int level = 0; level < levels; ++level) {
    text = candidate(level);
    if (envelope.measure(text) <= room) return text;
  }
  return cutToFit(envelope, text, room);
}

std::string cutToFit(const Envelope& envelope, std::string_view text, std::size_t room) {
  if (envelope.measure(text) <= room) return std::string(text);
  std::size_t markRoom = envelope.measure(kCutMark);
  if (room < markRoom) return {};
  // The mark's room is set aside first, so that it still fits after the cut.
  room -= markRoom;
  std::size_t kept = 0;  // bytes of text kept, whole lines
  std::size_t used = 0;
  while (kept < text.size()) {
    std::size_t end = std::min(text.find('\n', kept), text.size());
    std::size_t next = std::min(end + 1, text.size());
    // The line break counts with its line. used stays at most room, so room - used below cannot
    // wrap.
    std::size_t size = envelope.measure(text.substr(kept, next - kept));
    if (used + size > room) {
      std::string_view line = text.substr(kept, end - kept);
      std::size_t part = beforeOpenMarkup(line, fittingPrefix(envelope, line, room - used));
      std::string out(text.substr(0, kept + part));
      out += kCutMark;
      return out;
    }
    used += size;
    kept = next;
  }
  return std::string(text);
}

std::string fillMessage(const Envelope& envelope, std::string_view lead, std::size_t count,
                        const std::function<std::string(std::size_t index)>& textAt,
                        std::uint64_t leftOut) {
  const std::size_t separator = envelope.measure(kTextSeparator);
  std::string text(lead);
  std::size_t used = envelope.measure(lead);
  std::size_t shown = 0;
  auto noteSize = [&](std::uint64_t rest) {
    return rest == 0 ? 0 : separator + envelope.measure(moreAlertsLine(rest));
  };
  for (; shown < count; ++shown) {
    std::string next = textAt(shown);
    std::size_t size = (text.empty() ? 0 : separator) + envelope.measure(next);
    // What the closing line would count if this were the last text to go in: with 5 texts, leftOut
    // 2 and shown 0 it is 4 + 2 = 6.
    std::uint64_t restAfter = saturatingSum(count - shown - 1, leftOut);
    // The closing line must still fit after each text added, so nothing has to be taken back when
    // the next one is too large. A later, shorter text is not tried, which keeps the order without
    // gaps.
    if (used + size + noteSize(restAfter) > envelope.room()) break;
    if (!text.empty()) text += kTextSeparator;
    text += next;
    used += size;
  }
  if (std::uint64_t rest = saturatingSum(count - shown, leftOut); rest > 0) {
    if (!text.empty()) text += kTextSeparator;
    text += moreAlertsLine(rest);
  }
  return text;
}

}  // namespace alerts
