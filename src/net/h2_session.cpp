#include "net/h2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/as_tuple.hpp"
#include "core/metrics.hpp"
#include "core/write_at_once.hpp"
#include "net/h2_call.hpp"
#include "net/h2_memory.hpp"

namespace net {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadBufferBytes = 16 * 1024;
// One write carries at most this much; the rest follows when it is done.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// Answers are consumed as they arrive, so large windows cost no memory.
constexpr int32_t kStreamWindowBytes = 1024 * 1024;
// Room for 16 streams that each fill their own 1 MiB window.
constexpr int32_t kConnectionWindowBytes = 16 * 1024 * 1024;
// Assumed until the server's SETTINGS say otherwise.
constexpr uint32_t kAssumedPeerStreamLimit = 100;

// The casts only satisfy nghttp2's field type. Without the NO_COPY flags nghttp2 copies names and
// values when the request is submitted, so the views need to last no longer than that.
nghttp2_nv header(std::string_view name, std::string_view value,
                  uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

std::string_view text(const uint8_t* bytes, size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

bool choseH2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  // When no protocol was negotiated the length is 0, and the empty view does not equal "h2".
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

class Session final : public H2Session, public std::enable_shared_from_this<Session> {
 public:
  // A session carries its thread's calls to one service, many at a time.
  explicit Session(std::unique_ptr<TlsStream> stream)
      : stream_(std::move(stream)), watchdog_(stream_->get_executor()) {
    stream_->keepRecordBuffers();
  }
  ~Session() override { nghttp2_session_del(nghttp2_); }

  core::Status open();

  bool acceptsStreams() const override {
    // Until the server's SETTINGS arrive one call at a time is accepted, then as many as the
    // server allows. An unanswered PING stops new calls but leaves those in flight alone.
    return !refusal() && !pingSent_ && calls_.size() < (settled_ ? peerStreamLimit() : 1);
  }
  bool hasServerSettings() const override { return settled_; }
  // A server can also retire a connection by lowering its stream limit to 0; with no call left,
  // such a session has no use either.
  bool finished() const override { return refusal() || (calls_.empty() && peerStreamLimit() == 0); }
  std::optional<Clock::time_point> idleSince() const override {
    if (!calls_.empty()) return std::nullopt;
    return idleSince_;
  }

  void close() override;
  void whenClosed(std::function<void()> closed) override;
  void whenRoomForStreams(std::function<void()> room) override {
    whenRoomForStreams_ = std::move(room);
  }
  asio::any_io_executor executor() override { return stream_->get_executor(); }

  asio::awaitable<core::Expected<HopAnswer>> exchange(const HopRequest& request,
                                                      Clock::time_point deadline) override;

 private:
  // Ties a call to its stream for as long as the exchange runs; on the way out, however it
  // goes, the session forgets the call and cancels a stream still open.
  class OpenStream {
   public:
    OpenStream(Session& session, int32_t id, H2Call& call) : session_(session), id_(id) {
      session_.calls_.emplace(id, &call);
      session_.idle_.release();
    }
    ~OpenStream() { session_.forget(id_); }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

   private:
    Session& session_;
    int32_t id_;
  };

  std::optional<std::string> refusal() const;
  uint32_t peerStreamLimit() const {
    return nghttp2_session_get_remote_settings(nghttp2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  int32_t submit(const HopRequest& request);
  void forget(int32_t id);
  void roomForStreams();
  H2Call* find(int32_t id) const;

  static asio::awaitable<void> readUntilClosed(std::shared_ptr<Session> self);
  void flush();
  void flushSoon();
  void fail(std::string reason);

  void checkAfterTimeOut(int32_t id);
  void closeOnceQuiet();
  void watch();
  void enforceLimits();

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t flags,
                      void* self);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onData(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t length,
                    void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self);

  std::unique_ptr<TlsStream> stream_;
  H2Memory memory_;  // outlives nghttp2_, which gives its blocks back when deleted
  nghttp2_session* nghttp2_ = nullptr;
  std::unordered_map<int32_t, H2Call*> calls_;
  Clock::time_point idleSince_ = Clock::now();
  std::string outgoing_;  // the bytes of the write in progress
  bool writing_ = false;
  bool flushPosted_ = false;
  Clock::time_point writeStarted_;
  std::optional<std::string> lost_;  // why the connection is gone, once it is
  bool settled_ = false;             // the server's SETTINGS have come
  std::optional<int32_t> goawayLastStream_;
  bool closing_ = false;  // by the relay's choice
  bool goawaySubmitted_ = false;
  std::function<void()> whenClosed_;
  std::function<void()> whenRoomForStreams_;
  // The PING in flight since a call timed out, and its payload.
  std::optional<Clock::time_point> pingSent_;
  std::array<uint8_t, 8> pingPayload_{};
  uint64_t pingsSent_ = 0;
  // Set to the earliest limit in force (the write in progress, the PING) and re-armed when it
  // fires, so that busy writing arms it about once per limit rather than once per write.
  asio::steady_timer watchdog_;
  bool watching_ = false;
  // Counted while the connection is up, and while it also carries no call.
  core::metrics::GaugeHold open_{core::metrics::Gauge::h2Open};
  core::metrics::GaugeHold idle_{core::metrics::Gauge::h2Kept};
};

core::Status Session::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return core::Error{"HTTP/2 session: out of memory"};
  }
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_option_set_peer_max_concurrent_streams(options, kAssumedPeerStreamLimit);
  int created =
      nghttp2_session_client_new3(&nghttp2_, callbacks, this, options, memory_.forNghttp2());
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(options);
  if (created != 0) {
    return core::Error{std::string("HTTP/2 session: ") + nghttp2_strerror(created)};
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowBytes},
  };
  int submitted =
      nghttp2_submit_settings(nghttp2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (submitted == 0) {
    submitted = nghttp2_session_set_local_window_size(nghttp2_, NGHTTP2_FLAG_NONE, 0,
                                                      kConnectionWindowBytes);
  }
  if (submitted != 0) {
    return core::Error{std::string("HTTP/2 session: ") + nghttp2_strerror(submitted)};
  }

  flush();
  asio::co_spawn(stream_->get_executor(), readUntilClosed(shared_from_this()),
                 [](std::exception_ptr) {});
  return {};
}

std::optional<std::string> Session::refusal() const {
  // The loss is looked at first because fail() leaves closing_ set: a session lost while closing
  // reports why it was lost.
  if (lost_) return "connection lost: " + *lost_;
  if (closing_) return std::string("the connection is being closed");
  if (goawayLastStream_) return std::string("the server is closing the connection (GOAWAY)");
  if (!nghttp2_session_check_request_allowed(nghttp2_)) {
    return std::string("no more streams allowed on this connection");
  }
  return std::nullopt;
}

asio::awaitable<core::Expected<HopAnswer>> Session::exchange(const HopRequest& request,
                                                             Clock::time_point deadline) {
  auto self = shared_from_this();
  if (auto reason = refusal()) co_return core::Error{std::move(*reason)};
  int32_t id = submit(request);
  if (id < 0) co_return core::Error{std::string("HTTP/2 request: ") + nghttp2_strerror(id)};

  H2Call call(stream_->get_executor(), request.post ? request.body : std::string_view(), deadline,
              request.keptAnswerBytes);
  OpenStream stream(*this, id, call);
  flushSoon();

  bool inTime = co_await call.waitForAnswer();
  if (!call.answered()) {
    if (inTime) co_return core::Error{call.failure()};
    checkAfterTimeOut(id);
    co_return core::Error{"timed out (5 s call limit) while waiting for the answer"};
  }
  // The answer's last frame most often came with its header: nothing more to wait for.
  if (!call.ended() && !co_await call.waitForEnd()) checkAfterTimeOut(id);
  co_return call.takeAnswer();
}

int32_t Session::submit(const HopRequest& request) {
  std::string contentLength = std::to_string(request.body.size());
  // Eight is the most that can be needed: four pseudo-headers, two for a POST body,
  // accept-encoding and authorization. A further header needs a larger array.
  std::array<nghttp2_nv, 8> headers;
  std::size_t count = 0;
  headers[count++] = header(":method", request.post ? "POST" : "GET");
  headers[count++] = header(":scheme", request.scheme);
  headers[count++] = header(":authority", request.authority);
  headers[count++] = header(":path", request.target);
  if (request.post) {
    headers[count++] = header("content-type", "application/json");
    headers[count++] = header("content-length", contentLength);
  }
  headers[count++] = header("accept-encoding", "gzip");
  if (!request.authorization.empty()) {
    // Never indexed, so the credentials stay out of the compression tables.
    headers[count++] = header("authorization", request.authorization, NGHTTP2_NV_FLAG_NO_INDEX);
  }
  nghttp2_data_provider body{};
  body.read_callback = readBody;
  // Without a body provider nghttp2 ends the stream with the header frame, as a GET needs. The
  // provider carries no pointer to the body: readBody() finds it through the stream id.
  return nghttp2_submit_request(nghttp2_, nullptr, headers.data(), count,
                                request.post ? &body : nullptr, nullptr);
}

void Session::forget(int32_t id) {
  auto entry = calls_.find(id);
  bool open = !entry->second->ended();
  calls_.erase(entry);
  if (calls_.empty()) {
    idleSince_ = Clock::now();
    if (!lost_) idle_.hold();
  }
  if (open && !lost_) {
    nghttp2_submit_rst_stream(nghttp2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flushSoon();
  }
  closeOnceQuiet();
  roomForStreams();
}

void Session::roomForStreams() {
  if (!lost_ && !closing_ && whenRoomForStreams_) whenRoomForStreams_();
}

// A call ran out of time: either the server never got its request (flow control gave no room,
// or the server stopped reading), and the session is of no more use, or it must show that it
// is still there by answering a PING in time. Until it does, calls go elsewhere.
void Session::checkAfterTimeOut(int32_t id) {
  if (lost_ || closing_) return;
  // The value is 1 once the end of the request has been sent. It is 0 while some is unsent and -1
  // for a stream nghttp2 no longer knows; both count as not delivered.
  if (nghttp2_session_get_stream_local_close(nghttp2_, id) != 1) {
    // The timed-out call is still in calls_, so this only marks the session as closing. The end
    // follows from forget(), once the last call has left.
    close();
    return;
  }
  // One PING serves all calls that time out meanwhile, and its time limit is not extended by later
  // ones.
  if (pingSent_) return;
  uint64_t count = ++pingsSent_;
  std::memcpy(pingPayload_.data(), &count, sizeof count);
  if (nghttp2_submit_ping(nghttp2_, NGHTTP2_FLAG_NONE, pingPayload_.data()) != 0) {
    close();
    return;
  }
  pingSent_ = Clock::now();
  flush();
  // Needed even after flush(), which arms the watchdog only when it has to start an asynchronous
  // write.
  watch();
}

void Session::close() {
  if (closing_ || lost_) return;
  closing_ = true;
  closeOnceQuiet();
}

void Session::whenClosed(std::function<void()> closed) {
  // A session already lost will not pass through fail() again, so the callback runs right away
  // instead of being stored.
  if (lost_) {
    closed();
  } else {
    whenClosed_ = std::move(closed);
  }
}

// The calls in flight may still finish; after the last, GOAWAY goes out, then the socket
// closes.
void Session::closeOnceQuiet() {
  // Called whenever a call leaves, a write finishes or a close is asked for; it acts only when the
  // session is closing and no call remains.
  if (!closing_ || lost_ || !calls_.empty()) return;
  if (!goawaySubmitted_) {
    goawaySubmitted_ = true;
    nghttp2_submit_goaway(nghttp2_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }
  // If the GOAWAY is still being written, the write's completion calls this method again.
  // goawaySubmitted_ then skips the first step, and the session ends here.
  if (!writing_) fail("closed by the relay");
}

H2Call* Session::find(int32_t id) const {
  auto entry = calls_.find(id);
  return entry == calls_.end() ? nullptr : entry->second;
}

// Holds the session alive while the connection lasts.
asio::awaitable<void> Session::readUntilClosed(std::shared_ptr<Session> self) {
  std::array<uint8_t, kReadBufferBytes> buffer;
  while (!self->lost_) {
    auto [error, length] =
        co_await self->stream_->async_read_some(asio::buffer(buffer), core::kAsTuple);
    if (error) {
      self->fail(error.message());
      break;
    }
    // Records that arrived together go through nghttp2 in one pass, without another round
    // through the event loop; a failure among them ends the session once they have.
    boost::system::error_code more;
    while (!more && length < buffer.size() && self->stream_->holdsInput()) {
      length += self->stream_->read_some(
          asio::buffer(buffer.data() + length, buffer.size() - length), more);
    }
    ssize_t consumed = nghttp2_session_mem_recv(self->nghttp2_, buffer.data(), length);
    if (consumed < 0) {
      self->fail(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(consumed)));
      break;
    }
    bool readFailed = more && more != asio::error::would_block;
    if (readFailed || !nghttp2_session_want_read(self->nghttp2_)) {
      self->flush();  // what the last frames call for goes out before the socket closes
      self->fail(readFailed ? more.message() : "closed by the server");
      break;
    }
    self->flushSoon();
  }
}

void Session::flush() {
  asio::const_buffer rest;
  while (true) {
    // A write in progress still reads from outgoing_, so the buffer must not change. Callers may
    // flush at any time: the completion handler flushes again and picks up what was queued
    // meanwhile.
    if (writing_ || lost_) return;
    outgoing_.clear();
    // Asked first: a call to nghttp2_session_mem_send that finds nothing costs as much as one
    // that sends.
    while (outgoing_.size() < kWriteBatchBytes && nghttp2_session_want_write(nghttp2_)) {
      const uint8_t* data = nullptr;
      ssize_t length = nghttp2_session_mem_send(nghttp2_, &data);
      if (length < 0) {
        fail(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(length)));
        return;
      }
      if (length == 0) break;
      // Copied because nghttp2's pointer is good only until the next call to
      // nghttp2_session_mem_send.
      outgoing_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    if (outgoing_.empty()) return;
    rest = asio::buffer(outgoing_);
    // Written at once unless the session is closing: its end then waits for the last write, so
    // that a call still unwinding sees the session close after it, never under it.
    boost::system::error_code error;
    if (closing_ || !core::writeAtOnce(*stream_, rest, error)) break;
    if (error) {
      fail(error.message());
      return;
    }
  }
  writing_ = true;
  writeStarted_ = Clock::now();
  watch();
  asio::async_write(*stream_, rest,
                    [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                      // Cleared before anything else, since flush() and closeOnceQuiet() both hold
                      // back while it is set. If flush() starts another write, closeOnceQuiet()
                      // waits for that one in turn.
                      self->writing_ = false;
                      if (error) {
                        self->fail(error.message());
                        return;
                      }
                      self->flush();
                      self->closeOnceQuiet();
                    });
}

// Once the handlers that are ready now have run: the requests of callers whose alerts arrived
// together, and what answers the frames read meanwhile (window updates, acknowledgements), go
// out in one TLS record and one system call rather than one each.
void Session::flushSoon() {
  if (flushPosted_ || lost_) return;
  flushPosted_ = true;
  asio::post(stream_->get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void Session::watch() {
  if (lost_) return;
  std::optional<Clock::time_point> due;
  if (writing_) due = writeStarted_ + kH2WriteTimeLimit;
  if (pingSent_) {
    Clock::time_point pingDue = *pingSent_ + kH2PingTimeLimit;
    due = due ? std::min(*due, pingDue) : pingDue;
  }
  // An earlier alarm is left as it is. If its write has finished by then, enforceLimits() finds
  // nothing overdue and sets the alarm for what is in force now.
  if (!due || (watching_ && watchdog_.expiry() <= *due)) return;
  watching_ = true;
  watchdog_.expires_at(*due);  // a wait for a later time ends as aborted
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (error == asio::error::operation_aborted) return;
    self->watching_ = false;
    self->enforceLimits();
  });
}

void Session::enforceLimits() {
  if (lost_) return;
  Clock::time_point now = Clock::now();
  if (writing_ && now >= writeStarted_ + kH2WriteTimeLimit) {
    fail("timed out writing to the server");
    return;
  }
  if (pingSent_ && now >= *pingSent_ + kH2PingTimeLimit) {
    // Forgotten before closing, or watch() would keep arming the alarm for a moment already past.
    // closing_ now keeps new calls away, while those in flight may still finish.
    pingSent_.reset();
    close();
  }
  watch();
}

// Every call still waiting ends here; the reader and a write in progress end with the socket.
void Session::fail(std::string reason) {
  if (lost_) return;
  // Set before anything is torn down: the other methods check it and do nothing more, and a second
  // failure cannot replace the first reason.
  lost_ = std::move(reason);
  open_.release();
  idle_.release();
  // end() only marks the call and cancels its timer. The exchanges leave calls_ later, when they
  // resume, so the map does not change under this loop.
  for (auto& [id, call] : calls_) call->end("connection lost: " + *lost_);
  stream_->next_layer().close();
  watchdog_.cancel();
  // Moved out before it is called, so that it cannot run twice.
  if (whenClosed_) std::exchange(whenClosed_, nullptr)();
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
  H2Call* call = static_cast<Session*>(self)->find(frame->hd.stream_id);
  // Headers of other frame types, such as PUSH_PROMISE, are not part of an answer. An unknown
  // stream is no error: its call may have left already, and a non-zero result would end the whole
  // session.
  if (call && frame->hd.type == NGHTTP2_HEADERS) {
    call->takeHeader(text(name, nameLength), text(value, valueLength));
  }
  return 0;
}

int Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& session = *static_cast<Session*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) session.goawayLastStream_ = frame->goaway.last_stream_id;
  // The acknowledgement of our own SETTINGS says nothing about the server's limits, so it does not
  // count.
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      !session.settled_) {
    session.settled_ = true;
    session.roomForStreams();
  }
  // Only an acknowledgement that returns the current payload clears the PING and lets the session
  // accept calls again.
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      std::equal(session.pingPayload_.begin(), session.pingPayload_.end(),
                 frame->ping.opaque_data)) {
    session.pingSent_.reset();
  }
  // Frames about the connection carry stream id 0, which no call has, so they stop here.
  H2Call* call = session.find(frame->hd.stream_id);
  if (!call) return 0;
  // nghttp2 reports the frame after all its headers have gone to onHeader(). With a 103 followed
  // by a 200, the first block is dropped and the second becomes the answer.
  if (frame->hd.type == NGHTTP2_HEADERS) call->endHeaderBlock();
  if (frame->hd.type == NGHTTP2_RST_STREAM) call->resetByServer(frame->rst_stream.error_code);
  return 0;
}

int Session::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                    void* self) {
  if (H2Call* call = static_cast<Session*>(self)->find(id)) call->takeData(text(data, length));
  return 0;
}

int Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self) {
  auto& session = *static_cast<Session*>(self);
  H2Call* call = session.find(id);
  if (!call) return 0;
  if (call->answered()) {
    call->end();
    return 0;
  }
  bool refused = session.goawayLastStream_ && id > *session.goawayLastStream_;
  call->end(refused ? "the server is closing the connection (GOAWAY) and did not take the request"
                    : std::string("stream closed before the answer (") +
                          nghttp2_http2_strerror(errorCode) + ")");
  return 0;
}

ssize_t Session::readBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self) {
  H2Call* call = static_cast<Session*>(self)->find(id);
  // This error resets the one stream and leaves the session running.
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool last = false;
  // A 40000-byte body with room for 16384 goes out as 16384, 16384 and 7232 bytes, the last with
  // the EOF flag. An empty body sets the flag at once with 0 bytes.
  std::size_t copied = call->copyBody(buffer, length, last);
  if (last) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(copied);
}

}  // namespace

core::Expected<std::shared_ptr<H2Session>> H2Session::start(std::unique_ptr<TlsStream> stream) {
  if (!choseH2(*stream)) return core::Error{"the server did not choose HTTP/2"};
  auto session = std::make_shared<Session>(std::move(stream));
  // On failure the only reference goes out of scope, and the session frees its nghttp2 state and
  // the stream.
  if (core::Status opened = session->open(); !opened) return opened.error();
  return std::shared_ptr<H2Session>(std::move(session));
}

}  // namespace net
