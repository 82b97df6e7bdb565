#include "sendMsg/properties.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace sendMsg {
namespace {

constexpr std::size_t kLineBuffer = 4096;

// The White_Space characters in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leadingWhiteSpace(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingWhiteSpace(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// Sets the line's key to its value, and returns the key; nothing when the line sets nothing.
std::optional<std::string_view> applyLine(std::string_view line, Properties& properties) {
  line = trimWhiteSpace(line);
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = trimWhiteSpace(line.substr(0, equals));
  std::string_view value = trimWhiteSpace(line.substr(equals + 1));
  if (key.empty() || value.empty()) return std::nullopt;
  properties.insert_or_assign(std::string(key), std::string(value));
  return key;
}

bool isWholeLineKey(std::string_view key) {
  return std::find(kWholeLineKeys.begin(), kWholeLineKeys.end(), key) != kWholeLineKeys.end();
}

// Splits a byte stream into lines the way a reader with a fixed 4096-byte buffer does: a line
// that does not fit comes out in pieces, and a carriage return at the very end of a full buffer
// is held back so that a CR LF pair is never split. Notes the first of kWholeLineKeys that a
// piece of a longer line sets.
class LineSplitter {
 public:
  explicit LineSplitter(Properties& properties) : properties_(properties) {}

  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        emit();
        endLine();
        continue;
      }
      if (pending_.size() == kLineBuffer) flushFullBuffer();
      pending_ += c;
      ++lineBytes_;
      lastByte_ = c;
    }
  }

  void finish() {
    if (!pending_.empty()) emit();
    endLine();
  }

  // Whether every key of kWholeLineKeys that was set came from a line that fit; else an error
  // naming the first that did not.
  core::Status whole() const {
    if (!cutKey_) return {};
    return core::Error{*cutKey_ + ": line longer than " + std::to_string(kLineBuffer) +
                       " bytes (its value would be cut)"};
  }

 private:
  void endLine() {
    // A line's bytes, the CR before its LF aside.
    std::size_t length = lineBytes_ - (lastByte_ == '\r' ? 1 : 0);
    if (length > kLineBuffer && !cutKey_ && lineWholeKey_) cutKey_ = std::move(lineWholeKey_);
    lineWholeKey_.reset();
    lineBytes_ = 0;
    lastByte_ = 0;
  }

  void flushFullBuffer() {
    bool heldBackReturn = pending_.back() == '\r';
    if (heldBackReturn) pending_.pop_back();
    emit();
    if (heldBackReturn) pending_ += '\r';
  }

  void emit() {
    std::optional<std::string_view> key = applyLine(pending_, properties_);
    if (key && isWholeLineKey(*key) && !lineWholeKey_) lineWholeKey_ = std::string(*key);
    pending_.clear();
  }

  Properties& properties_;
  std::string pending_;
  std::size_t lineBytes_ = 0;  // of the line being read, its pieces so far together
  char lastByte_ = 0;
  std::optional<std::string> lineWholeKey_;  // the first of kWholeLineKeys a piece of it set
  std::optional<std::string> cutKey_;
};

std::string systemError(std::string_view operation, const std::string& path) {
  return std::string(operation) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingWhiteSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingWhiteSpace(text)) text.remove_suffix(n);
  return text;
}

core::Expected<Properties> parseProperties(std::string_view text) {
  Properties properties;
  LineSplitter splitter(properties);
  splitter.feed(text);
  splitter.finish();
  if (core::Status whole = splitter.whole(); !whole) return whole.error();
  return properties;
}

core::Expected<Properties> initConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error{systemError("open", path)};
  Properties properties;
  LineSplitter splitter(properties);
  std::array<char, kLineBuffer> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      core::Error error{systemError("read", path)};
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  splitter.finish();
  if (core::Status whole = splitter.whole(); !whole) return whole.error();
  return properties;
}

}  // namespace sendMsg
