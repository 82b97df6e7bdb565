#include "server/bearer_token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(BearerToken, OnlyTheExactTokenAfterTheBearerScheme) {
  const server::BearerToken token("s3cr3t-T0ken.~+/=");
  const struct {
    std::vector<std::string> authorization;  // header values, in order
    std::optional<std::string> refusal;
  } cases[] = {
      {{"Bearer s3cr3t-T0ken.~+/="}, std::nullopt},
      {{"bearer s3cr3t-T0ken.~+/="}, std::nullopt},  // the scheme has no case
      {{"BEARER   s3cr3t-T0ken.~+/="}, std::nullopt},
      {{}, "no Authorization header"},
      {{"Bearer s3cr3t-T0ken.~+/=", "Bearer s3cr3t-T0ken.~+/="},
       "more than one Authorization header"},
      {{"s3cr3t-T0ken.~+/="}, "not a Bearer token"},
      {{"Basic czNjcjN0LVQwa2VuLn4rLz0="}, "not a Bearer token"},
      {{"Token s3cr3t-T0ken.~+/="}, "not a Bearer token"},
      {{"Bearer"}, "not a Bearer token"},
      {{"Bearer "}, "not a Bearer token"},
      {{"Bearers3cr3t-T0ken.~+/="}, "not a Bearer token"},
      {{"Bearer S3CR3T-t0KEN.~+/="}, "wrong token"},  // the token has case
      {{"Bearer s3cr3t-T0ken.~+/"}, "wrong token"},
      {{"Bearer s3cr3t-T0ken.~+/=="}, "wrong token"},
      {{"Bearer s3cr3t T0ken.~+/="}, "wrong token"},
      {{"Bearer  "}, "not a Bearer token"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> refusal = token.refusal(
        c.authorization.size(), c.authorization.empty() ? "" : c.authorization.front());
    EXPECT_EQ(refusal ? std::optional<std::string>(*refusal) : std::nullopt, c.refusal)
        << (c.authorization.empty() ? "(none)" : c.authorization.front());
  }
}

}  // namespace
