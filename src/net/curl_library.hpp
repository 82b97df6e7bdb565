#pragma once

#include "relay/expected.hpp"

namespace net {

// Loads libcurl, which the service does not link (see curl_library.cpp), unless it is loaded
// already. Fails with the loader's text when it cannot, for instance while every descriptor is
// in use; a later call tries again. Call it before anything else of libcurl.
relay::Status loadCurlLibrary();

}  // namespace net
