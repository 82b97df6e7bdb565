#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/record_decoder.hpp"

namespace chat {

// The "/wx" request: a WeChat Work application message, with the credentials to send it.
struct ResDataSlice {
  std::string Content;
  std::string CropID;
  std::string Secret;
  std::int64_t AppID = 0;
  std::string UserID;

  static constexpr std::array<core::Field<ResDataSlice>, 5> fields{{
      {"content", &ResDataSlice::Content},
      {"cropID", &ResDataSlice::CropID},
      {"secret", &ResDataSlice::Secret},
      {"appID", &ResDataSlice::AppID},
      {"userID", &ResDataSlice::UserID},
  }};
};

// The WeChat Work token answer; only the token is looked at.
struct GetTokenSlice {
  std::string Access_token;

  static constexpr std::array<core::Field<GetTokenSlice>, 1> fields{{
      {"access_token", &GetTokenSlice::Access_token},
  }};
};

// The WeChat Work token answer's lifetime in seconds, for the token cache; looked at apart from
// the token, so that an odd "expires_in" never costs the token itself.
struct TokenLifetimeSlice {
  std::int64_t Expires_in = 0;

  static constexpr std::array<core::Field<TokenLifetimeSlice>, 1> fields{{
      {"expires_in", &TokenLifetimeSlice::Expires_in},
  }};
};

// A WeChat Work send answer's error code, for the token cache.
struct SendAnswerSlice {
  std::int64_t Errcode = 0;

  static constexpr std::array<core::Field<SendAnswerSlice>, 1> fields{{
      {"errcode", &SendAnswerSlice::Errcode},
  }};
};

// "/wxjqr": a robot key and the text.
struct WxjqrSlice {
  std::string Access_token;
  std::string Content;

  static constexpr std::array<core::Field<WxjqrSlice>, 2> fields{{
      {"access_token", &WxjqrSlice::Access_token},
      {"content", &WxjqrSlice::Content},
  }};
};

// "/dingding": a robot access token, the text, and the robot's signing secret when it has one.
struct DingdingSlice {
  std::string Access_token;
  std::string Content;
  std::string Secret;

  static constexpr std::array<core::Field<DingdingSlice>, 3> fields{{
      {"access_token", &DingdingSlice::Access_token},
      {"content", &DingdingSlice::Content},
      {"secret", &DingdingSlice::Secret},
  }};
};

// "/feishu": the caller names the whole webhook URL, and the robot's signing secret when it has
// one.
struct FeishuSlice {
  std::string Title;
  std::string Webhook;
  std::string Content;
  std::string Secret;

  static constexpr std::array<core::Field<FeishuSlice>, 4> fields{{
      {"title", &FeishuSlice::Title},
      {"webhook", &FeishuSlice::Webhook},
      {"content", &FeishuSlice::Content},
      {"secret", &FeishuSlice::Secret},
  }};
};

}  // namespace chat
