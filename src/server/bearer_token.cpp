/*
 * Decides whether a request may reach a route, by comparing the digest of the token it presents
 * with the digest of the required one. admitted passes the parsed header fields to
 * BearerToken::refusal, and a returned reason leads to a count, a log line and false. The reason
 * goes to the log only, as the caller of admitted learns just yes or no.
 */
#include "server/bearer_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "core/ascii_case.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "server/request_target.hpp"

namespace server {
namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// The caller's address as people write it: an IPv4 caller on the dual-stack socket without its
// "::ffff:" prefix.
std::string callerAddress(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // On failure this yields a default endpoint, whose address would look real in the log, so ec is
  // checked before the address is used.
  boost::asio::ip::address address = socket.remote_endpoint(ec).address();
  if (ec) return "an unknown address";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

}  // namespace

BearerToken::BearerToken(std::string_view token) : digest_(sha256(token)) {}

// The reasons are string literals, so the returned view stays valid; one built at run time would
// dangle.
std::optional<std::string_view> BearerToken::refusal(std::size_t fields,
                                                     std::string_view value) const {
  if (fields == 0) return "no Authorization header";
  if (fields > 1) return "more than one Authorization header";
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos ||
      !core::equalsIgnoringCase(value.substr(0, space), "Bearer")) {
    return "not a Bearer token";
  }
  std::string_view presented = value.substr(space);
  // Skips any run of spaces: "Bearer  abc" leaves "  abc", then "abc". With nothing but spaces the
  // search gives npos, which min cuts to the size, leaving an empty text that is refused below.
  presented.remove_prefix(std::min(presented.find_first_not_of(' '), presented.size()));
  if (presented.empty()) return "not a Bearer token";
  std::array<unsigned char, 32> digest = sha256(presented);
  if (CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) != 0) return "wrong token";
  return std::nullopt;
}

bool admitted(const BearerToken* required, const RequestParser& request,
              const boost::asio::ip::tcp::socket& socket) {
  if (required == nullptr) return true;
  std::optional<std::string_view> refusal =
      required->refusal(request.authorizationFields(), request.authorization());
  if (!refusal) return true;
  core::metrics::count(core::metrics::Counter::unauthorized);
  // The routed path only: a query could carry anything.
  std::optional<RequestTarget> target = parseRequestTarget(request.target());
  // A target that does not parse is logged with an empty path.
  core::logLine({"unauthorized:", target ? target->path : "", "from",
                 callerAddress(socket) + " (" + std::string(*refusal) + ")"});
  return false;
}

}  // namespace server
