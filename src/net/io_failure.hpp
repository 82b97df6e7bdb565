#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace net {

// What a failed read or write on a call's connection is called in the log: a time-out, the
// peer closing, or the system's text; `step` names the step ("connecting").
std::string ioFailureText(const boost::system::error_code& error, std::string_view step);

}  // namespace net
