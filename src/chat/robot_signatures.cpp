/*
 * Signs robot calls with HMAC-SHA256 over the current time and the robot's secret. Both public
 * functions format the time once and use that same text in the signature and in the request, since
 * a second reading of the clock could yield a different value. The DingTalk proof becomes query
 * text, the Feishu proof the first members of the JSON body.
 */
#include "chat/robot_signatures.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/base64.hpp"
#include "core/percent_encoding.hpp"

namespace chat {
namespace {

std::string hmacSha256Base64(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &length);
  // The buffer has room for the largest digest OpenSSL knows; only the length that HMAC reported
  // is encoded.
  return core::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// Every byte but the unreserved ones as %XX, so that a Base64 "+", "/" or "=" stays a value.
std::string queryComponent(std::string_view text) {
  return core::percentEncode(text, core::isUnreserved);
}

std::string signingString(std::string_view timestamp, std::string_view secret) {
  std::string text;
  text.reserve(timestamp.size() + 1 + secret.size());
  text += timestamp;
  text += '\n';
  text += secret;
  return text;
}

template <class Unit>
std::string unixTime(std::chrono::system_clock::time_point now) {
  return std::to_string(std::chrono::floor<Unit>(now.time_since_epoch()).count());
}

}  // namespace

std::string dingtalkSignedQuery(std::string_view secret,
                                std::chrono::system_clock::time_point now) {
  std::string timestamp = unixTime<std::chrono::milliseconds>(now);
  return "&timestamp=" + timestamp +
         "&sign=" + queryComponent(hmacSha256Base64(secret, signingString(timestamp, secret)));
}

std::string feishuSignedBody(std::string_view body, std::string_view secret,
                             std::chrono::system_clock::time_point now) {
  std::string timestamp = unixTime<std::chrono::seconds>(now);
  std::string signedBody = R"({"timestamp":")" + timestamp + R"(","sign":")" +
                           hmacSha256Base64(signingString(timestamp, secret), "") + R"(",)";
  // The new text has already opened the object, so the body's own "{" is dropped: {"a":1}
  // continues as "a":1} after the comma. The body therefore needs at least one member, and an
  // empty text makes substr throw.
  signedBody += body.substr(1);
  return signedBody;
}

}  // namespace chat
