// The HTTP/2 session against a real server (nghttpd) and against a scripted one for the answers
// a real server will not give on demand: silence, resets, GOAWAY, hanging up.
#include "net/h2_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kSecretTarget = "/robot/send?access_token=SECRET";
constexpr const char* kTimeLimitText = "timed out (5 s call limit) while waiting for the answer";

std::string caDir;

void makeTestCa() {
  if (!caDir.empty()) return;
  std::string dir = (std::filesystem::temp_directory_path() / "h2_session_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Not found through __FILE__: ccache may make that path relative to where the compiler ran.
  auto script = std::filesystem::path(SENDMSG_TEST_SUPPORT_DIR) / "make_test_ca.sh";
  ASSERT_EQ(std::system(("bash " + script.string() + " " + dir).c_str()), 0);
  caDir = dir;
  std::atexit([] { std::filesystem::remove_all(caDir); });
}

template <class T>
asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs the test's coroutine to its end on this thread; empty if it threw.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> outcome;
  asio::co_spawn(io, optionally(std::move(work)), [&](std::exception_ptr, std::optional<T> value) {
    outcome = std::move(value);
    io.stop();
  });
  io.run();
  io.restart();
  return outcome;
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A client TLS context that offers only "h2" and trusts the test CA.
ssl::context clientContext() {
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(caDir + "/ca.pem");
  context.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_alpn_protos(context.native_handle(), reinterpret_cast<const unsigned char*>("\2h2"),
                          3);
  return context;
}

asio::awaitable<std::shared_ptr<H2Session>> connect(ssl::context& context, unsigned short port) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(executor, context);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto [connectError] = co_await boost::beast::get_lowest_layer(*stream).async_connect(
      endpoint, asio::as_tuple(asio::use_awaitable));
  auto [handshakeError] = co_await stream->async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (connectError || handshakeError) {
    ADD_FAILURE() << "connecting: " << (connectError ? connectError : handshakeError).message();
    co_return nullptr;
  }
  auto session = H2Session::start(std::move(stream));
  if (!session) {
    ADD_FAILURE() << session.error().text;
    co_return nullptr;
  }
  co_return *session;
}

HopRequest post(std::string_view body) {
  return HopRequest{true, "https", "localhost", kSecretTarget, "", body};
}

std::string errorOf(const core::Expected<HopAnswer>& answer) {
  return answer ? "" : answer.error().text;
}

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// nghttpd speaks nothing but HTTP/2, echoes what is posted, answers 404 for missing files and
// logs every header it receives.
class H2SessionWithNghttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    makeTestCa();
    port_ = freePort();
    std::string portText = std::to_string(port_), key = caDir + "/good.key",
                cert = caDir + "/good.pem";
    std::vector<char*> argv = {const_cast<char*>("nghttpd"),
                               const_cast<char*>("--echo-upload"),
                               const_cast<char*>("-v"),
                               const_cast<char*>("-a"),
                               const_cast<char*>("127.0.0.1"),
                               const_cast<char*>("-d"),
                               caDir.data(),
                               portText.data(),
                               key.data(),
                               cert.data(),
                               nullptr};
    posix_spawn_file_actions_t output;
    posix_spawn_file_actions_init(&output);
    posix_spawn_file_actions_addopen(&output, 1, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&output, 1, 2);
    int spawned = posix_spawnp(&server_, "nghttpd", &output, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&output);
    ASSERT_EQ(spawned, 0);
    for (int attempt = 0; attempt < 100; ++attempt) {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code error;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
      if (!error) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "nghttpd did not start listening";
  }

  static void TearDownTestSuite() {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }

  static std::string logPath() { return caDir + "/nghttpd.log"; }

  // What nghttpd logged since the last look.
  std::string newLog() {
    std::ifstream log(logPath(), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(logRead_));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    logRead_ += text.size();
    return text;
  }

  static inline pid_t server_ = 0;
  static inline unsigned short port_ = 0;
  std::size_t logRead_ = 0;
  ssl::context context_ = clientContext();
  asio::io_context io_;
};

TEST_F(H2SessionWithNghttpd, AnswersOneRequest) {
  const std::string large(300 * 1024, 'x');  // beyond the default flow-control windows
  const std::string json = R"({"msgtype":"text"})";
  const std::vector<std::string> postHeaders = {":method: POST",
                                                ":scheme: https",
                                                ":authority: localhost",
                                                ":path: " + std::string(kSecretTarget),
                                                "content-type: application/json",
                                                "accept-encoding: gzip"};
  struct Case {
    HopRequest request;
    long status;
    std::string body;  // "*": any
    std::vector<std::string> sentHeaders;
    std::vector<std::string> unsentHeaders;
  } cases[] = {
      {post(json), 200, json, {"content-length: 18"}, {"authorization"}},
      {post(large), 200, large, {"content-length: 307200"}, {}},
      {post(""), 200, "", {"content-length: 0"}, {}},
      {HopRequest{false, "https", "localhost", "/missing", "Basic dTpw", ""},
       404,
       "*",
       {":method: GET", ":path: /missing", "accept-encoding: gzip",
        // never indexed, as a credential should be
        "(stream_id=1, sensitive) authorization: Basic dTpw"},
       {"content-length", "content-type"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.request.target + " " + std::to_string(c.request.body.size()));
    if (c.request.post)
      c.sentHeaders.insert(c.sentHeaders.end(), postHeaders.begin(), postHeaders.end());
    auto answer = run(io_, [&]() -> asio::awaitable<core::Expected<HopAnswer>> {
      auto session = co_await connect(context_, port_);
      if (!session) co_return core::Error{"no session"};
      co_return co_await session->exchange(c.request, Clock::now() + 5s);
    }());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().text;
    EXPECT_EQ((*answer)->status, c.status);
    if (c.body != "*") {
      EXPECT_EQ((*answer)->body, c.body);
    }
    std::string log = newLog();
    for (const std::string& line : c.sentHeaders) {
      std::string logged = line.front() == '(' ? line : "(stream_id=1) " + line;
      EXPECT_NE(log.find("recv " + logged + "\n"), std::string::npos) << line;
    }
    for (const std::string& name : c.unsentHeaders) {
      EXPECT_EQ(log.find(") " + name + ":"), std::string::npos) << name;
    }
  }
}

asio::awaitable<void> callAndCount(std::shared_ptr<H2Session> session, HopRequest request,
                                   std::string& answerBody, int& pending,
                                   asio::steady_timer& allDone) {
  auto answer = co_await session->exchange(request, Clock::now() + 5s);
  answerBody = answer ? answer->body : "failed: " + answer.error().text;
  if (--pending == 0) allDone.cancel();
}

TEST_F(H2SessionWithNghttpd, InterleavedCallsGetTheirOwnAnswers) {
  constexpr int kCalls = 50;
  std::vector<std::string> bodies;
  for (int i = 0; i < kCalls; ++i) {
    bodies.push_back(std::string(i * 997, 'a' + i % 26) + "#" + std::to_string(i));
  }
  std::vector<std::string> answers(kCalls);
  auto stillAccepts = run(io_, [&]() -> asio::awaitable<bool> {
    auto session = co_await connect(context_, port_);
    if (!session) co_return false;
    auto executor = co_await asio::this_coro::executor;
    int pending = kCalls;
    asio::steady_timer allDone(executor, Clock::time_point::max());
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(executor, callAndCount(session, post(bodies[i]), answers[i], pending, allDone),
                     asio::detached);
    }
    co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return session->acceptsStreams();
  }());
  EXPECT_EQ(stillAccepts, true);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], bodies[i]) << "call " << i;
}

// HTTP/2 frames as the scripted server writes and reads them.
struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

std::string bigEndian32(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string encode(const Frame& frame) {
  return bigEndian32(frame.payload.size()).substr(1) + char(frame.type) + char(frame.flags) +
         bigEndian32(frame.stream) + frame.payload;
}

// The frames a client sent, after its 24-byte preface; an incomplete last frame is left out.
std::vector<Frame> decode(std::string_view bytes) {
  std::vector<Frame> frames;
  if (bytes.size() < 24) return frames;
  bytes.remove_prefix(24);
  auto byte = [&](std::size_t i) { return uint32_t(uint8_t(bytes[i])); };
  while (bytes.size() >= 9) {
    uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (bytes.size() < 9 + length) break;
    uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    frames.push_back(
        {uint8_t(byte(3)), uint8_t(byte(4)), stream, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// What the scripted server does on its connection.
struct Script {
  std::string reply = "";  // written once the client's first request has come
  bool hangUp = false;     // then hang up
  std::string flood = "";  // then written again and again, without pause
  std::string opening = encode({kSettings, 0, 0, ""});  // written first
  bool ackPings = false;                                // answer the client's PINGs
  bool readNothing = false;                             // read nothing at all from the client
};

// Takes one TLS connection on a thread of its own, chooses "h2", sends its SETTINGS and plays its
// script, reading what the client sends (unless told not to) until the client goes.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script)
      : context_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        wake_(io_, Clock::time_point::max()) {
    context_.use_certificate_chain_file(caDir + "/good.pem");
    context_.use_private_key_file(caDir + "/good.key", ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(context_.native_handle(), chooseH2, nullptr);
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  std::vector<Frame> received() const {
    std::lock_guard lock(mutex_);
    return decode(received_);
  }
  bool sawCancelOfFirstStream() const {
    for (const Frame& frame : received()) {
      if (frame.type == kRstStream && frame.stream == 1 && frame.payload == bigEndian32(8)) {
        return true;
      }
    }
    return false;
  }
  bool sawGoaway() const {
    for (const Frame& frame : received()) {
      if (frame.type == kGoaway) return true;
    }
    return false;
  }
  // The client closed the connection (or reset it).
  bool closedByClient() const {
    std::lock_guard lock(mutex_);
    return closedByClient_;
  }

 private:
  static int chooseH2(SSL*, const unsigned char** out, unsigned char* outLength,
                      const unsigned char*, unsigned int, void*) {
    *out = reinterpret_cast<const unsigned char*>("h2");
    *outLength = 2;
    return SSL_TLSEXT_ERR_OK;
  }

  void send(const std::string& bytes) {
    pending_ += bytes;
    wake_.cancel();
  }

  asio::awaitable<void> serve() {
    auto [acceptError, socket] =
        co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
    if (handshakeError) co_return;
    send(script_.opening);
    asio::co_spawn(io_, write(stream), asio::detached);
    if (!script_.readNothing) co_await read(stream);
    // The stream outlives the writer: this coroutine ends only with the io_context.
    asio::steady_timer never(io_, Clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> read(ssl::stream<tcp::socket>& stream) {
    std::size_t decoded = 0;
    for (;;) {
      char buffer[16384];
      auto [error, length] = co_await stream.async_read_some(asio::buffer(buffer),
                                                             asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mutex_);
      if (error) {
        closedByClient_ = true;
        co_return;
      }
      received_.append(buffer, length);
      std::vector<Frame> frames = decode(received_);
      for (; decoded < frames.size(); ++decoded) {
        const Frame& frame = frames[decoded];
        if (frame.type == kHeaders && !replied_) {
          replied_ = true;
          send(script_.reply);
        }
        if (frame.type == kPing && !(frame.flags & kAck) && script_.ackPings) {
          send(encode({kPing, kAck, 0, frame.payload}));
        }
      }
    }
  }

  asio::awaitable<void> write(ssl::stream<tcp::socket>& stream) {
    std::string flood;
    while (flood.size() < 64 * 1024 && !script_.flood.empty()) flood += script_.flood;
    for (;;) {
      if (pending_.empty() && replied_) {
        if (script_.hangUp) {
          stream.lowest_layer().close();
          co_return;
        }
        pending_ = flood;
      }
      if (pending_.empty()) {
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      std::string bytes = std::move(pending_);
      pending_.clear();
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes),
                                                   asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  const Script script_;
  std::string pending_;  // to be written
  bool replied_ = false;
  asio::steady_timer wake_;  // cancelled when there is something to write
  mutable std::mutex mutex_;
  std::string received_;
  bool closedByClient_ = false;
  std::thread thread_;
};

// A header block of literal fields (HPACK, not indexed): ":status" and, if given, "location".
std::string headerBlock(uint8_t flags, std::string_view status, std::string_view location = "") {
  std::string block = "\x08\x03" + std::string(status);
  if (!location.empty()) block += "\x0f\x1f" + std::string(1, char(location.size())) += location;
  return encode({kHeaders, uint8_t(flags | kEndHeaders), 1, block});
}

TEST(H2Session, AnswersAFinalHeaderOrFailsCleanly) {
  makeTestCa();
  struct Case {
    const char* name;
    std::string reply;
    bool hangUp;
    std::string error;  // expected failure (its start), or empty for an answer
    long status;        // of that answer
    std::string location;
    std::string body;
    bool cancelled;     // the client reset the stream with CANCEL
    bool acceptsAfter;  // not while the session is being checked after a time-out
  } cases[] = {
      {"redirect", headerBlock(kEndStream, "302", "https://localhost/next"), false, "", 302,
       "https://localhost/next", "", false, true},
      {"interim answer first",
       headerBlock(0, "103", "https://localhost/early") + headerBlock(0, "200") +
           encode({kData, kEndStream, 1, "done"}),
       false, "", 200, "", "done", false, true},
      {"silence", "", false, kTimeLimitText, 0, "", "", true, false},
      {"body never ends", headerBlock(0, "200") + encode({kData, 0, 1, "partial"}), false, "", 200,
       "", "partial", true, false},
      {"stream refused", encode({kRstStream, 0, 1, bigEndian32(7)}), false,
       "stream reset by the server (REFUSED_STREAM)", 0, "", "", false, true},
      {"goaway", encode({kGoaway, 0, 0, bigEndian32(0) + bigEndian32(0)}), true,
       "the server is closing the connection (GOAWAY) and did not take the request", 0, "", "",
       false, false},
      {"hang up", "", true, "connection lost:", 0, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context context = clientContext();
    asio::io_context io;
    ScriptedServer server({c.reply, c.hangUp});
    std::optional<core::Expected<HopAnswer>> first, second;
    auto accepts = run(io, [&]() -> asio::awaitable<bool> {
      auto session = co_await connect(context, server.port());
      if (!session) co_return false;
      first = co_await session->exchange(post("{}"), Clock::now() + 300ms);
      for (int i = 0; i < 100 && c.cancelled && !server.sawCancelOfFirstStream(); ++i) {
        co_await sleep(10ms);
      }
      bool accepts = session->acceptsStreams();
      if (session->finished()) second = co_await session->exchange(post("{}"), Clock::now() + 5s);
      co_return accepts;
    }());
    ASSERT_TRUE(first);
    if (c.error.empty()) {
      ASSERT_TRUE(*first) << first->error().text;
      EXPECT_EQ((*first)->status, c.status);
      EXPECT_EQ((*first)->location, c.location);
      EXPECT_EQ((*first)->body, c.body);
    } else {
      EXPECT_EQ(errorOf(*first).substr(0, c.error.size()), c.error);
      EXPECT_EQ(errorOf(*first).find("SECRET"), std::string::npos);
      EXPECT_EQ(errorOf(*first).find("/robot"), std::string::npos);
    }
    EXPECT_EQ(server.sawCancelOfFirstStream(), c.cancelled);
    EXPECT_EQ(accepts, c.acceptsAfter);
    if (second) {  // a call on a session that cannot take it fails at once, it does not wait
      EXPECT_FALSE(*second);
      EXPECT_NE(errorOf(*second), kTimeLimitText);
    }
  }
}

// Two calls wait on one session (streams 1 and 3) while the server sends without pause: each
// ends at its deadline, with the body read so far once its final header has come. Were the
// session's reader to keep the thread, neither call would ever end.
TEST(H2Session, EveryCallEndsAtItsDeadlineWhateverTheServerSends) {
  makeTestCa();
  const std::string data = encode({kData, 0, 1, std::string(16384, 'x')});
  struct Case {
    const char* name;
    std::string reply;
    std::string flood;
    bool firstAnswered;  // the first call gets its final header, and a body cut short
  } cases[] = {
      {"body without end", headerBlock(0, "200"), data, true},
      {"interim answers without end", "", headerBlock(0, "103"), false},
      {"header block without end",
       encode({kHeaders, 0, 1,
               "\x08\x03"
               "200"}),
       encode({kContinuation, 0, 1, "\x00\x01x\x01y"}), false},
      {"PINGs", "", encode({kPing, 0, 0, std::string(8, 'p')}), false},
      {"empty SETTINGS", "", encode({kSettings, 0, 0, ""}), false},
      {"connection window updates", "", encode({kWindowUpdate, 0, 0, bigEndian32(1)}), false},
      {"frames of an unknown type", "", encode({0xbb, 0, 0, std::string(64, 'u')}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context context = clientContext();
    asio::io_context io;
    ScriptedServer server({.reply = c.reply, .flood = c.flood});
    Clock::time_point deadline;
    std::optional<core::Expected<HopAnswer>> answers[2];
    Clock::time_point ended[2];
    int running = 2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto session = co_await connect(context, server.port());
          if (!session) co_return;
          deadline = Clock::now() + 1s;
          auto executor = co_await asio::this_coro::executor;
          for (int i = 0; i < 2; ++i) {
            asio::co_spawn(
                executor,
                [&, i, session]() -> asio::awaitable<void> {
                  answers[i] = co_await session->exchange(post("{}"), deadline);
                  ended[i] = Clock::now();
                  if (--running == 0) io.stop();
                },
                asio::detached);
          }
        },
        asio::detached);
    io.run_for(10s);  // returns even if handlers never stop coming
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "first call" : "second call");
      ASSERT_TRUE(answers[i]) << "still running 9 s after its deadline";
      EXPECT_LT(ended[i], deadline + 1s);
      bool answered = i == 0 && c.firstAnswered;
      EXPECT_EQ(bool(*answers[i]), answered) << errorOf(*answers[i]);
      if (answered) {
        EXPECT_EQ((*answers[i])->status, 200);
        EXPECT_NE((*answers[i])->body.find("xxxx"), std::string::npos);
      }
    }
  }
}

// Polls until `done` holds; false if `limit` passed first. (Pass a named function: GCC 12
// destroys a temporary in a co_await expression twice.)
asio::awaitable<bool> eventually(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit) {
  for (Clock::time_point end = Clock::now() + limit; !done(); co_await sleep(20ms)) {
    if (Clock::now() > end) co_return false;
  }
  co_return true;
}

std::string setting(uint16_t id, uint32_t value) {
  return bigEndian32(id).substr(2) + bigEndian32(value);
}
constexpr uint16_t kInitialWindowSize = 4;

// After a call times out, the session takes no new call until the server has answered a PING.
// It is closed (GOAWAY, then the socket) when the answer does not come in time, and at once
// when the call's own request could not even be sent.
TEST(H2Session, ACallThatTimedOutPutsTheSessionToTheTest) {
  makeTestCa();
  const std::string answer = headerBlock(kEndStream, "200");
  struct Case {
    const char* name;
    Script script;
    bool kept;
  } cases[] = {
      {"answers PINGs", {.reply = answer, .ackPings = true}, true},
      {"silent after its first answer", {.reply = answer}, false},
      {"no flow-control window for request bodies",
       {.reply = answer,
        .opening = encode({kSettings, 0, 0, setting(kInitialWindowSize, 0)}),
        .ackPings = true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context context = clientContext();
    asio::io_context io;
    ScriptedServer server(c.script);
    std::optional<core::Expected<HopAnswer>> first, second;
    bool closed = false, acceptedWhileChecked = true, settled = false, accepts = false;
    run(io, [&]() -> asio::awaitable<bool> {
      auto session = co_await connect(context, server.port());
      if (!session) co_return false;
      session->whenClosed([&] { closed = true; });
      // Built outside the co_await: GCC 12 destroys a braced temporary there twice.
      const HopRequest get{false, "https", "localhost", "/first", "", ""};
      first = co_await session->exchange(get, Clock::now() + 5s);
      second = co_await session->exchange(post("{}"), Clock::now() + 300ms);
      acceptedWhileChecked = session->acceptsStreams();
      const std::function<bool()> settledOrClosed = [&] {
        return session->acceptsStreams() || closed;
      };
      settled = co_await eventually(settledOrClosed, kH2PingTimeLimit + 2s);
      accepts = session->acceptsStreams();
      co_return true;
    }());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(*first) << first->error().text;
    EXPECT_EQ(errorOf(*second), kTimeLimitText);
    EXPECT_FALSE(acceptedWhileChecked);
    EXPECT_TRUE(settled);
    EXPECT_EQ(accepts, c.kept);
    EXPECT_EQ(closed, !c.kept);
    if (!c.kept) {
      for (int i = 0; i < 100 && !server.closedByClient(); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(server.sawGoaway());
      EXPECT_TRUE(server.closedByClient());
    }
  }
}

// A session let go says GOAWAY and closes its socket, but only once its calls in flight have
// ended.
TEST(H2Session, ClosesOnceItsCallsHaveEnded) {
  makeTestCa();
  for (bool callInFlight : {false, true}) {
    SCOPED_TRACE(callInFlight ? "call in flight" : "idle");
    ssl::context context = clientContext();
    asio::io_context io;
    ScriptedServer server({.reply = headerBlock(0, "200") + encode({kData, 0, 1, "part"})});
    std::optional<core::Expected<HopAnswer>> answer;
    bool closed = false, closedBeforeTheCallEnded = false, closedAfter = false;
    run(io, [&]() -> asio::awaitable<bool> {
      auto session = co_await connect(context, server.port());
      if (!session) co_return false;
      session->whenClosed([&] { closed = true; });
      if (callInFlight) {
        // The executor is had outside the co_spawn: GCC 12 destroys a temporary in a co_await
        // expression twice, here the lambda holding the session.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&, session]() -> asio::awaitable<void> {
              answer = co_await session->exchange(post("{}"), Clock::now() + 1s);
              closedBeforeTheCallEnded = closed;
            },
            asio::detached);
        co_await sleep(200ms);  // its answer has begun, and has no end
      }
      session->close();
      EXPECT_FALSE(session->acceptsStreams());
      EXPECT_TRUE(session->finished());
      const std::function<bool()> isClosed = [&] { return closed; };
      closedAfter = co_await eventually(isClosed, 3s);
      co_return true;
    }());
    EXPECT_TRUE(closedAfter);
    EXPECT_FALSE(closedBeforeTheCallEnded);
    if (callInFlight) {
      ASSERT_TRUE(answer && *answer) << (answer ? errorOf(*answer) : "no answer");
      EXPECT_EQ((*answer)->body, "part");
    }
    for (int i = 0; i < 100 && !server.closedByClient(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.sawGoaway());
    EXPECT_TRUE(server.closedByClient());
  }
}

// A server that stops reading holds a session, and what it has buffered, no longer than the
// write time limit.
TEST(H2Session, AServerThatStopsReadingLosesTheSession) {
  makeTestCa();
  ssl::context context = clientContext();
  asio::io_context io;
  // Room for the whole body on the stream and the connection, so that only the socket stops it.
  const uint32_t largest = 0x7fffffff;
  ScriptedServer server(
      {.opening = encode({kSettings, 0, 0, setting(kInitialWindowSize, largest)}) +
                  encode({kWindowUpdate, 0, 0, bigEndian32(largest - 65535)}),
       .readNothing = true});
  const std::string body(64 * 1024 * 1024, 'b');
  std::optional<core::Expected<HopAnswer>> answer;
  bool closed = false, closedInTime = false;
  run(io, [&]() -> asio::awaitable<bool> {
    auto session = co_await connect(context, server.port());
    if (!session) co_return false;
    session->whenClosed([&] { closed = true; });
    co_await sleep(100ms);  // the server's window has come
    answer = co_await session->exchange(post(body), Clock::now() + 300ms);
    const std::function<bool()> isClosed = [&] { return closed; };
    closedInTime = co_await eventually(isClosed, kH2WriteTimeLimit + 2s);
    co_return true;
  }());
  ASSERT_TRUE(answer);
  EXPECT_EQ(errorOf(*answer), kTimeLimitText);
  EXPECT_TRUE(closedInTime);
}

}  // namespace
}  // namespace net
