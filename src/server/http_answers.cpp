/*
 * Builds complete HTTP/1.1 answers as strings, status line to body, ready to be written in one go.
 * The builders that take AnswerOptions share appendConnection for the connection header and leave
 * out the body for HEAD; the 401 and 400 builders take no options and always announce a close.
 * Dates come from a per-thread cache, so no lock is needed.
 */
#include "server/http_answers.hpp"

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "core/json_text.hpp"

namespace server {
namespace {

// Close wins if both flags are set. With neither, no line is written and the HTTP version's
// default holds.
void appendConnection(std::string& out, AnswerOptions options) {
  if (options.close) {
    out += "Connection: close\r\n";
  } else if (options.keepAlive) {
    out += "Connection: keep-alive\r\n";
  }
}

// The current time's text, valid until the thread's next call. Formatting costs more than the
// rest of an answer; one text per second and thread is enough.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char cachedText[40];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cachedLength = std::strftime(cachedText, sizeof cachedText, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {cachedText, cachedLength};
}

}  // namespace

std::string httpDate() {
  // Copies the text, so the result stays valid after the thread's cached buffer is rewritten.
  return std::string(currentHttpDate());
}

std::string emptyOkAnswer(AnswerOptions options) {
  std::string out;
  out.reserve(96);  // the whole answer, in one allocation
  out += "HTTP/1.1 200 OK\r\nDate: ";
  out += currentHttpDate();
  out += "\r\n";
  appendConnection(out, options);
  // A HEAD answer gets no length line here, unlike in routeAnswer, which states the size of the
  // body it holds back.
  if (!options.head) out += "Content-Length: 0\r\n";
  out += "\r\n";
  return out;
}

std::string routeAnswer(const Answer& answer, AnswerOptions options) {
  // A 200 has no error body: answer.error and answer.retryAfter are ignored for it.
  if (answer.status == boost::beast::http::status::ok) return emptyOkAnswer(options);
  std::string body = "{\"error\":";
  // Has to supply the quotes around the text itself, since the pieces before and after it contain
  // none.
  core::json::appendString(body, answer.error);
  body += '}';
  std::string out = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(answer.status)) + " ";
  out += boost::beast::http::obsolete_reason(answer.status);
  out += "\r\nContent-Type: application/json\r\n";
  if (answer.retryAfter.count() > 0) {
    out += "Retry-After: " + std::to_string(answer.retryAfter.count()) + "\r\n";
  }
  out += "Date: " + httpDate() + "\r\n";
  appendConnection(out, options);
  // Counted from the body even for HEAD, where the length describes what a GET would have carried.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!options.head) out += body;
  return out;
}

std::string notFoundAnswer(AnswerOptions options) {
  static constexpr std::string_view kBody = "404 page not found\n";
  std::string out =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: " +
      httpDate() + "\r\n";
  appendConnection(out, options);
  out += "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
  if (!options.head) out += kBody;
  return out;
}

std::string redirectAnswer(std::string_view location, AnswerOptions options) {
  std::string out = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  out += location;
  out += "\r\nDate: " + httpDate() + "\r\n";
  appendConnection(out, options);
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

std::string answerWithBody(std::string_view status, std::string_view contentType,
                           std::string_view body, AnswerOptions options,
                           std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nDate: " + httpDate() + "\r\n";
  // Inserted as given: a last line without CR LF would run into the Connection or Content-Length
  // line that follows.
  out += extraHeaders;
  appendConnection(out, options);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!options.head) out += body;
  return out;
}

std::string unauthorizedAnswer() {
  return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nDate: " + httpDate() +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

std::string badRequestAnswer(std::string_view status) {
  // The status text doubles as the body, so "400 Bad Request" gives Content-Length: 15.
  std::string body(status);
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace server
