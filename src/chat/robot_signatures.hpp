#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace chat {

// Robots created with a signing secret refuse calls that do not prove they know it. Both
// services sign a timestamp with HMAC-SHA256 and refuse timestamps more than an hour from their
// own clock; they differ in what the key and the message are, and in where the proof goes.

// DingTalk: Base64 of HMAC-SHA256(key = secret, message = timestamp + "\n" + secret), with the
// timestamp in milliseconds.
std::string dingtalkSign(std::string_view timestampMs, std::string_view secret);

// The query that proves it, to append to the robot URL:
// "&timestamp=<now in Unix milliseconds>&sign=<sign, percent-encoded>".
std::string dingtalkSignedQuery(std::string_view secret, std::chrono::system_clock::time_point now);

// Feishu: Base64 of HMAC-SHA256(key = timestamp + "\n" + secret, message = empty), with the
// timestamp in seconds.
std::string feishuSign(std::string_view timestampSeconds, std::string_view secret);

// The JSON object text `body` with "timestamp" (now in Unix seconds, as a string) and "sign"
// as its first members. `body` starts with "{".
std::string feishuSignedBody(std::string_view body, std::string_view secret,
                             std::chrono::system_clock::time_point now);

}  // namespace chat
