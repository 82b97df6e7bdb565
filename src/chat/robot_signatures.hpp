#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace chat {

// Robots created with a signing secret refuse calls that do not prove they know it. Both
// services sign a timestamp with HMAC-SHA256 and refuse timestamps more than an hour from their
// own clock; they differ in the unit of the timestamp, in what the key and the message are, and
// in where the proof goes.

// DingTalk: the query to append to the robot URL, "&timestamp=<now in Unix milliseconds>
// &sign=<sign>", where sign is the Base64 of HMAC-SHA256(key = secret, message = timestamp +
// "\n" + secret), percent-encoded.
std::string dingtalkSignedQuery(std::string_view secret, std::chrono::system_clock::time_point now);

// Feishu: the JSON object text `body` (which starts with "{") with "timestamp" (now in Unix
// seconds, as a string) and "sign" as its first members, where sign is the Base64 of
// HMAC-SHA256(key = timestamp + "\n" + secret, message = empty).
std::string feishuSignedBody(std::string_view body, std::string_view secret,
                             std::chrono::system_clock::time_point now);

}  // namespace chat
