// OpenSSL 3's EVP layer frees and makes the digest's context on every init: through it the
// digest of a DingTalk token takes 1,100 instructions, with the low-level calls (deprecated in
// 3.0, kept by every 3.x) 450. This runs for every paced alert.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "chat/robot_identity.hpp"

#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstring>

namespace chat {
namespace {

// A lone part of lowercase hex digits (a DingTalk access token has 64) is hashed as the bytes
// it spells, after a first byte with the high bit set: 33 bytes for such a token, one block of
// SHA-256 where its digits and length would take two. Any other identity is hashed as the
// service's byte, then each part as its 8-byte length and its bytes. The first byte tells the
// two apart, so no two identities give the same bytes.
constexpr std::size_t kMostPackedBytes = 64;

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// For eight bytes below 0x80, the high bit of each byte that is at least `low`.
constexpr std::uint64_t atLeast(std::uint64_t bytes, unsigned char low) {
  return (bytes + kEachByte * (0x80 - low)) & kHighBits;
}

// The first byte lowest, whatever the host's order.
std::uint64_t loadLittleEndian(const char* at) {
  std::uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  return bytes;
}

void storeLittleEndian(std::uint32_t bytes, unsigned char* at) {
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  std::memcpy(at, &bytes, sizeof bytes);
}

// Eight lowercase hex digits at `digits` to the four bytes they spell, eight at a time rather
// than one: this runs for every paced DingTalk alert. False when any is not such a digit.
bool packEightDigits(const char* digits, unsigned char* packed) {
  const std::uint64_t bytes = loadLittleEndian(digits);
  const std::uint64_t digit = atLeast(bytes, '0') & ~atLeast(bytes, '9' + 1);
  const std::uint64_t letter = atLeast(bytes, 'a') & ~atLeast(bytes, 'f' + 1);
  if ((bytes & kHighBits) != 0 || (digit | letter) != kHighBits) return false;
  // '0'..'9' end in their value; 'a'..'f' in their value less 9, and only they have bit 6.
  const std::uint64_t values = (bytes & (kEachByte * 0x0f)) + ((bytes >> 6) & kEachByte) * 9;
  // Each pair of digits, first digit first, into the low byte of its 16 bits; then together.
  std::uint64_t pairs = ((values << 4) | (values >> 8)) & 0x00ff00ff00ff00ff;
  pairs = (pairs | pairs >> 8) & 0x0000ffff0000ffff;
  storeLittleEndian(static_cast<std::uint32_t>(pairs | pairs >> 16), packed);
  return true;
}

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
  std::size_t i = 0;
  for (; i + 8 <= digits.size(); i += 8) {
    if (!packEightDigits(digits.data() + i, &packed[1 + i / 2])) return 0;
  }
  for (; i < digits.size(); i += 2) {
    unsigned high = kHexValues[static_cast<unsigned char>(digits[i])];
    unsigned low = kHexValues[static_cast<unsigned char>(digits[i + 1])];
    if ((high | low) > 15) return 0;
    packed[1 + i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  return 1 + digits.size() / 2;
}

}  // namespace

std::uint64_t Robot::hash() const {
  // Takes the first eight digest bytes as they lie in memory; memcpy makes the read valid whatever
  // the alignment of the array.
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
  SHA256_CTX context;
  bool ok = SHA256_Init(&context) == 1;
  std::array<unsigned char, 1 + kMostPackedBytes> packed;
  if (std::size_t size = packedHex(service, parts, packed)) {
    ok = ok && SHA256_Update(&context, packed.data(), size) == 1;
  } else {
    const auto kind = static_cast<unsigned char>(service);
    ok = ok && SHA256_Update(&context, &kind, 1) == 1;
    for (std::string_view part : parts) {
      std::uint64_t length = part.size();
      ok = ok && SHA256_Update(&context, &length, sizeof length) == 1 &&
           SHA256_Update(&context, part.data(), part.size()) == 1;
    }
  }
  ok = ok && SHA256_Final(robot.digest.data(), &context) == 1;
  if (!ok) return core::Error{"pacing: SHA-256 of the robot's identity failed"};
  return robot;
}

std::string_view feishuHookId(std::string_view webhook) {
  // Query and fragment go before the trailing slashes, so ".../hook/abc/?x=1" gives "abc". The
  // result is a view into the caller's text.
  webhook = webhook.substr(0, webhook.find_first_of("?#"));
  while (!webhook.empty() && webhook.back() == '/') webhook.remove_suffix(1);
  std::size_t slash = webhook.rfind('/');
  return slash == std::string_view::npos ? webhook : webhook.substr(slash + 1);
}

}  // namespace chat
