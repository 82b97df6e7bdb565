#pragma once

#include <boost/beast/http/status.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace server {

// What a route's handler has the caller answered. As it is default-made: 200 with an empty body.
struct Answer {
  boost::beast::http::status status = boost::beast::http::status::ok;
  // Any other status carries {"error":"<this>"} as its body: a short text that names no secret.
  std::string error;
  std::chrono::seconds retryAfter{0};  // sent as Retry-After when positive
};

// How an answer is framed for the request it answers.
struct AnswerOptions {
  bool head = false;       // a HEAD request: no body
  bool close = false;      // announce "Connection: close"
  bool keepAlive = false;  // announce "Connection: keep-alive" (an HTTP/1.0 caller that asked)
};

// The few answers the server ever sends, as the bytes that go on the wire.
std::string routeAnswer(const Answer& answer, AnswerOptions options);  // what a handler asked for
std::string emptyOkAnswer(AnswerOptions options);
std::string notFoundAnswer(AnswerOptions options);
std::string redirectAnswer(std::string_view location, AnswerOptions options);
std::string badRequestAnswer(std::string_view status);  // e.g. "400 Bad Request"; always closes
// Any other answer with a body: the status (e.g. "200 OK"), Content-Type, Date, the extra header
// lines as given (each ending in CR LF), the connection header, Content-Length and the body (not
// sent for HEAD).
std::string answerWithBody(std::string_view status, std::string_view contentType,
                           std::string_view body, AnswerOptions options,
                           std::string_view extraHeaders = {});
std::string unauthorizedAnswer();  // empty, asks for a bearer token; always closes

inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The current time as an HTTP date, e.g. "Tue, 15 Dec 2026 05:23:27 GMT".
std::string httpDate();

}  // namespace server
