/*
 * Holds the client's side of an SMTP conversation over a connection it owns. A command goes out as
 * one line, its whole reply is read, and the reply's code becomes a status. hello() keeps its
 * first outcome, and the TLS, login and MAIL steps call it themselves, so they also work when the
 * caller has not. The extension list of the last EHLO shapes the MAIL line. readGreeting() has to
 * come before any command, or the server's opening reply would be taken for that command's answer.
 */
#include "mail/smtp_client.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "mail/dot_stuffing.hpp"

namespace mail {

namespace asio = boost::asio;

core::Status checkAddress(std::string_view address) {
  if (address.find_first_of("\r\n") != std::string_view::npos) {
    return core::Error{"smtp: A line must not contain CR or LF"};
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20, and so rule out UTF-8 addresses.
  auto breaksOut = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '<' || c == '>' || byte < 0x20 || byte == 0x7F;
  };
  if (std::any_of(address.begin(), address.end(), breaksOut)) {
    return core::Error{"smtp: an address must not contain \"<\", \">\" or control characters"};
  }
  return {};
}

Client::Client(std::unique_ptr<Connection> connection, std::string serverName)
    : connection_(std::move(connection)), serverName_(std::move(serverName)) {}

asio::awaitable<core::Expected<Reply>> Client::readReply() {
  // One deadline for the whole reply, so that a server sending many slow lines cannot gain a new
  // wait with each.
  Connection::Clock::time_point deadline = Connection::Clock::now() + connection_->limits().reply;
  ReplyAssembler reply;
  for (bool firstLine = true; !reply.complete(); firstLine = false) {
    core::Expected<std::string> line = co_await connection_->readLine(deadline);
    if (!line) co_return line.error();
    if (core::Status added = reply.add(*line); !added) {
      // The rest of the reply is still to come: any later reply would be read out of step.
      if (!firstLine) connection_->abandon(added.error());
      co_return added.error();
    }
  }
  co_return reply.reply();
}

// The line end is added here, so line must come without one.
asio::awaitable<core::Expected<Reply>> Client::command(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  if (core::Status sent = co_await connection_->write(bytes); !sent) co_return sent.error();
  co_return co_await readReply();
}

asio::awaitable<core::Status> Client::command(std::string_view line, int low, int high) {
  core::Expected<Reply> reply = co_await command(line);
  if (!reply) co_return reply.error();
  co_return expectCode(*reply, low, high);
}

asio::awaitable<core::Status> Client::readGreeting() {
  core::Expected<Reply> greeting = co_await readReply();
  if (!greeting) co_return greeting.error();
  co_return expectCode(*greeting, 220);
}

asio::awaitable<core::Status> Client::ehlo() {
  core::Expected<Reply> reply = co_await command("EHLO localhost");
  if (!reply) co_return reply.error();
  // A refusal leaves extensions_ as it was; hello() then clears it before it tries HELO.
  if (core::Status accepted = expectCode(*reply, 250); !accepted) co_return accepted;
  // The first line greets; each further one names an extension: its keyword, a space and its
  // parameters, which nothing here needs.
  std::set<std::string, std::less<>> keywords;
  std::string_view text = reply->text;
  // The text "hi\nAUTH PLAIN LOGIN\n8BITMIME" yields "AUTH" and "8BITMIME". A reply of one line
  // yields an empty set, which still counts as an extension list, unlike the missing one after
  // HELO.
  for (std::size_t lineEnd = text.find('\n'); lineEnd != std::string_view::npos;) {
    text.remove_prefix(lineEnd + 1);
    lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    keywords.emplace(line.substr(0, line.find(' ')));
  }
  extensions_ = std::move(keywords);
  co_return core::Status{};
}

asio::awaitable<core::Status> Client::hello() {
  if (!hello_) {
    core::Status greeted = co_await ehlo();
    // A broken connection comes this way too: the write for HELO then returns the stored failure
    // without sending, and that becomes the outcome.
    if (!greeted) {
      extensions_.reset();
      greeted = co_await command("HELO localhost", 250, 250);
    }
    hello_ = greeted;
  }
  co_return *hello_;
}

bool Client::offers(std::string_view keyword) const {
  return extensions_ && extensions_->contains(keyword);
}

asio::awaitable<core::Status> Client::startTls() {
  if (core::Status greeted = co_await hello(); !greeted) co_return greeted;
  if (core::Status ready = co_await command("STARTTLS", 220, 220); !ready) co_return ready;
  if (core::Status secured = co_await connection_->startTls(serverName_); !secured) {
    co_return secured;
  }
  // Calls ehlo() directly, because hello() would only repeat its stored outcome. The list read
  // before encryption must be replaced by the one the server gives inside TLS.
  co_return co_await ehlo();
}

namespace {

// The meaning of the reply to "AUTH PLAIN <credentials>": 235 accepts them, and PLAIN has
// nothing to say to a challenge.
core::Status authOutcome(const Reply& reply) {
  if (reply.code == 235) return {};
  if (reply.code == 334) {
    // Both ways out of this branch are failures; decoding only decides which error is reported.
    core::Expected<std::string> challenge = core::base64Decode(reply.text);
    if (!challenge) return challenge.error();
    return core::Error{"unexpected server challenge"};
  }
  return expectCode(reply, 235);
}

}  // namespace

asio::awaitable<core::Status> Client::authenticate(const PlainAuth& auth) {
  if (core::Status greeted = co_await hello(); !greeted) co_return greeted;
  // isTls() is asked at this moment, so an upgrade by startTls() counts, and the check comes
  // before the credentials are put into a line.
  if (core::Status allowed = checkAuthTarget(auth, serverName_, connection_->isTls()); !allowed) {
    (void)co_await quit();
    co_return allowed;
  }
  core::Expected<Reply> reply = co_await command("AUTH PLAIN " + plainInitialResponse(auth));
  if (!reply) co_return reply.error();
  core::Status outcome = authOutcome(*reply);
  // The results of both clean-up commands are dropped, so the caller sees the refusal itself and
  // not a later failure.
  if (!outcome) {
    (void)co_await command("*");  // cancels the exchange; the server's answer changes nothing
    (void)co_await quit();
  }
  co_return outcome;
}

asio::awaitable<core::Status> Client::mail(std::string_view from) {
  if (core::Status greeted = co_await hello(); !greeted) co_return greeted;
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // Without an extension list offers() is false, and the line ends after the ">".
  if (offers("8BITMIME")) line += " BODY=8BITMIME";
  if (offers("SMTPUTF8")) line += " SMTPUTF8";
  co_return co_await command(line, 250, 250);
}

// Passes a range of codes where the other commands name one: SMTP may also answer 251, when the
// server will forward the mail.
asio::awaitable<core::Status> Client::rcpt(std::string_view to) {
  co_return co_await command("RCPT TO:<" + std::string(to) + ">", 250, 259);
}

asio::awaitable<core::Status> Client::data(std::string_view message) {
  if (core::Status ready = co_await command("DATA", 354, 354); !ready) co_return ready;
  // Written without command(), since the stuffed message brings its own end mark. The temporary
  // string lives until the awaited write is done, which matters because write() takes only a view.
  if (core::Status sent = co_await connection_->write(dotStuff(message)); !sent) co_return sent;
  core::Expected<Reply> accepted = co_await readReply();
  if (!accepted) co_return accepted.error();
  co_return expectCode(*accepted, 250);
}

// The socket is closed even when QUIT fails, so the conversation is over after this call in either
// case.
asio::awaitable<core::Status> Client::quit() {
  core::Status said = co_await command("QUIT", 221, 221);
  core::Status closed = connection_->close();
  co_return said ? closed : said;
}

}  // namespace mail
