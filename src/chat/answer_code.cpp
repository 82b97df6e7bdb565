/*
 * Reads the numeric code out of a chat service's answer body and sorts answers by it. answerCodeOf
 * decodes the body; chatCodeOf folds the result into three metric values, and refusesForRateLimit
 * holds it against the service's rate-limit codes once cheaper checks on the status and the raw
 * bytes have not settled the matter.
 */
#include "chat/answer_code.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "alerts/answer_verdict.hpp"
#include "core/record_decoder.hpp"

namespace chat {
namespace {

// Marks a field the body did not set, so that a real 0 stays distinct from no code.
constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();

struct AnswerCodes {
  std::int64_t Errcode = kAbsent;
  std::int64_t Code = kAbsent;

  static constexpr std::array<core::Field<AnswerCodes>, 2> fields{{
      {"errcode", &AnswerCodes::Errcode},
      {"code", &AnswerCodes::Code},
  }};
};

}  // namespace

std::optional<std::int64_t> answerCodeOf(std::string_view answerBody) {
  core::Expected<AnswerCodes> codes = core::decodeRecord<AnswerCodes>(answerBody);
  if (!codes) return std::nullopt;
  // "errcode" wins when both are present: {"errcode":0,"code":7} gives 0.
  std::int64_t code = codes->Errcode != kAbsent ? codes->Errcode : codes->Code;
  if (code == kAbsent) return std::nullopt;
  return code;
}

core::metrics::ChatCode chatCodeOf(std::string_view answerBody) {
  using core::metrics::ChatCode;
  std::optional<std::int64_t> code = answerCodeOf(answerBody);
  if (!code) return ChatCode::none;
  return *code == 0 ? ChatCode::zero : ChatCode::other;
}

bool refusesForRateLimit(alerts::Service service, const net::HttpAnswer& answer) {
  if (answer.status == 429) return true;
  // A JSON integer is its digits, so an answer whose body holds none of the codes' digits
  // (nearly every answer) is told apart without decoding it a second time.
  bool mayHoldCode = false;
  for (std::int64_t rateLimit : alerts::rateLimitCodes(service)) {
    // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
    // room and `ec` needs no check.
    std::array<char, 24> digits;
    auto [end, ec] = std::to_chars(digits.begin(), digits.end(), rateLimit);
    mayHoldCode = mayHoldCode ||
                  answer.body.find(std::string_view(digits.data(), end)) != std::string_view::npos;
  }
  // A hit proves little, since the digits may stand in a message text or a longer number; the
  // decoded code decides.
  if (!mayHoldCode) return false;
  std::optional<std::int64_t> code = answerCodeOf(answer.body);
  return code && alerts::isRateLimitCode(service, *code);
}

}  // namespace chat
