#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/record_decoder.hpp"

namespace chat {

// "/wx": a WeChat Work application message.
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

// "/wxjqr" and "/dingding": a robot key or access token and the text.
struct DingdingSlice {
  std::string Access_token;
  std::string Content;

  static constexpr std::array<core::Field<DingdingSlice>, 2> fields{{
      {"access_token", &DingdingSlice::Access_token},
      {"content", &DingdingSlice::Content},
  }};
};

// "/feishu": the caller names the whole webhook URL.
struct FeishuSlice {
  std::string Title;
  std::string Webhook;
  std::string Content;

  static constexpr std::array<core::Field<FeishuSlice>, 3> fields{{
      {"title", &FeishuSlice::Title},
      {"webhook", &FeishuSlice::Webhook},
      {"content", &FeishuSlice::Content},
  }};
};

}  // namespace chat
