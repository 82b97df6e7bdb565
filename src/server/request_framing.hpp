#pragma once

#include "server/request_parser.hpp"

namespace server {

// Whether a request header frames its body one way only: a Transfer-Encoding whose last coding
// is chunked, which the parser then reads as chunked, with no Content-Length beside it; or at
// most one Content-Length holding one number. A server or proxy on the way that frames the body
// otherwise would take body bytes for the next request, or the next request for body bytes.
bool hasUnambiguousFraming(const RequestParser& parser);

}  // namespace server
