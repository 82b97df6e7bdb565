/*
 * Reduces what identifies a chat robot to one SHA-256 digest, from which its hash and its log
 * label are read without further hashing. robotOf feeds the service and then the parts to a digest
 * context that belongs to the calling thread, so threads share no hashing state. Each digest
 * starts by initialising that context again, which clears what an earlier call left in it.
 */
#include "chat/robot_identity.hpp"

#include <openssl/evp.h>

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
  EVP_MD_CTX* context = threadContext();
  const auto kind = static_cast<unsigned char>(service);
  bool ok = context != nullptr && sha256() != nullptr &&
            EVP_DigestInit_ex2(context, sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, &kind, 1) == 1;
  // The length in front keeps {"ab", "c"} and {"a", "bc"} apart, whose joined bytes are equal.
  // Once ok is false, the remaining updates are skipped.
  for (std::string_view part : parts) {
    std::uint64_t length = part.size();
    ok = ok && EVP_DigestUpdate(context, &length, sizeof length) == 1 &&
         EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, robot.digest.data(), &size) == 1 &&
       size == robot.digest.size();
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
