#pragma once
#include <boost/beast/core/error.hpp>

namespace relay {
// Logs a failed operation, except the harmless ends of a connection (closed, reset,
// cancelled, the peer's end of stream, a TLS peer that did not say goodbye).
void fail(boost::beast::error_code ec, const char* what);
}  // namespace relay
