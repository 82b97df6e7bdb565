#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/envelope.hpp"

namespace alerts {

// Between the lead line and the alert texts of a message, and between alert texts.
inline constexpr std::string_view kTextSeparator = "\n\n";

// "... and 3 more alerts" ("alert" for one).
std::string moreAlertsLine(std::uint64_t count);

// How much room an alert text has in a message of `envelope` that starts with `lead`: what is
// left when the lead, the separators and the longest "... and N more alerts" line are taken.
std::size_t textRoom(const Envelope& envelope, std::string_view lead);

// The first of `levels` candidate texts (each shorter than the one before) whose measure fits
// `room`; the last one cut with cutToFit when none does.
std::string firstThatFits(const Envelope& envelope, std::size_t room, int levels,
                          const std::function<std::string(int level)>& candidate);

// `text` cut to at most `room` in the envelope's measure: whole lines while they fit, then a
// part of the next line that ends neither inside a UTF-8 sequence nor inside a link, an image or
// a tag, then "…". `text` itself when it fits.
std::string cutToFit(const Envelope& envelope, std::string_view text, std::size_t room);

// The text of one message: the lead (when not empty), then as many of the texts as fit, whole
// and in order, then "... and N more alerts" for the texts left out and `leftOut` more. Stops
// asking `textAt` once the message is full. `count` texts are available.
std::string fillMessage(const Envelope& envelope, std::string_view lead, std::size_t count,
                        const std::function<std::string(std::size_t index)>& textAt,
                        std::uint64_t leftOut);

}  // namespace alerts
