/*
 * Turns the outcome of a chat service call into the HTTP answer for the alert's sender. One
 * overload has alerts::verdictOf judge the status and code and maps the verdict to an answer; the
 * other calls it unless the route is to give the empty 200 regardless.
 */
#include "chat/delivery_answer.hpp"

#include <string>

#include "alerts/answer_verdict.hpp"
#include "chat/answer_code.hpp"

namespace chat {

server::Answer deliveryAnswer(alerts::Service service,
                              const std::optional<net::HttpAnswer>& answer) {
  if (!answer) return server::retryLater("the chat service could not be reached");
  std::optional<std::int64_t> code = answerCodeOf(answer->body);
  auto status = static_cast<unsigned>(answer->status);
  switch (alerts::verdictOf(service, status, code)) {
    case alerts::Verdict::delivered:
      return server::Answer{};
    case alerts::Verdict::retry:
      return server::retryLater("the chat service asked to try again later");
    case alerts::Verdict::refused:
      break;
  }
  // Only a refusal gets here. Status 200 with code 9 ends in "(HTTP 200, code 9)", and without a
  // code in "(HTTP 200)".
  std::string why = "the chat service refused the message (HTTP " + std::to_string(status);
  if (code) why += ", code " + std::to_string(*code);
  return server::refusedForGood(why + ")");
}

server::Answer deliveryAnswer(server::Answering answering, alerts::Service service,
                              const std::optional<net::HttpAnswer>& answer) {
  if (answering == server::Answering::emptyOk) return server::Answer{};
  return deliveryAnswer(service, answer);
}

}  // namespace chat
