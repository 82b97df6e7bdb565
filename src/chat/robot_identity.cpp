#include "chat/robot_identity.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

namespace chat {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fetched once: an implicit fetch on every digest costs more than the digest of a short text.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One context per thread, reused by every alert of that thread.
EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  return context.get();
}

// A lone part of lowercase hex digits (a DingTalk access token has 64) is hashed as the bytes
// it spells, after a first byte with the high bit set: 33 bytes for such a token, one block of
// SHA-256 where its digits and length would take two. Any other identity is hashed as the
// service's byte, then each part as its 8-byte length and its bytes. The first byte tells the
// two apart, so no two identities give the same bytes.
constexpr std::size_t kMostPackedBytes = 64;

// The value of each lowercase hex digit; 16 for any other byte.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> values{};
  values.fill(16);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = static_cast<unsigned char>(10 + i);
  return values;
}();

// The bytes to hash for a lone part of hex digits, written to `packed`; 0 for any other.
std::size_t packedHex(alerts::Service service, std::initializer_list<std::string_view> parts,
                      std::array<unsigned char, 1 + kMostPackedBytes>& packed) {
  if (parts.size() != 1) return 0;
  std::string_view digits = *parts.begin();
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 2 * kMostPackedBytes) return 0;
  packed[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(service));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned high = kHexValues[static_cast<unsigned char>(digits[i])];
    unsigned low = kHexValues[static_cast<unsigned char>(digits[i + 1])];
    if ((high | low) > 15) return 0;
    packed[1 + i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  return 1 + digits.size() / 2;
}

}  // namespace

std::uint64_t Robot::hash() const {
  std::uint64_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

std::string Robot::label() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label(serviceName(service));
  label += ' ';
  for (int i = 0; i < 4; ++i) {
    label += kHex[digest[i] >> 4];
    label += kHex[digest[i] & 0xf];
  }
  return label;
}

core::Expected<Robot> robotOf(alerts::Service service,
                              std::initializer_list<std::string_view> parts) {
  Robot robot{service, {}};
  EVP_MD_CTX* context = threadContext();
  bool ok = context != nullptr && sha256() != nullptr &&
            EVP_DigestInit_ex2(context, sha256(), nullptr) == 1;
  std::array<unsigned char, 1 + kMostPackedBytes> packed;
  if (std::size_t size = packedHex(service, parts, packed)) {
    ok = ok && EVP_DigestUpdate(context, packed.data(), size) == 1;
  } else {
    const auto kind = static_cast<unsigned char>(service);
    ok = ok && EVP_DigestUpdate(context, &kind, 1) == 1;
    for (std::string_view part : parts) {
      std::uint64_t length = part.size();
      ok = ok && EVP_DigestUpdate(context, &length, sizeof length) == 1 &&
           EVP_DigestUpdate(context, part.data(), part.size()) == 1;
    }
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, robot.digest.data(), &size) == 1 &&
       size == robot.digest.size();
  if (!ok) return core::Error{"pacing: SHA-256 of the robot's identity failed"};
  return robot;
}

std::string_view feishuHookId(std::string_view webhook) {
  webhook = webhook.substr(0, webhook.find_first_of("?#"));
  while (!webhook.empty() && webhook.back() == '/') webhook.remove_suffix(1);
  std::size_t slash = webhook.rfind('/');
  return slash == std::string_view::npos ? webhook : webhook.substr(slash + 1);
}

}  // namespace chat
