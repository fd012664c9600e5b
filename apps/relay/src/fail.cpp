/*
 * Logs a failed network operation at debug level, prefixed with what was being done, unless the
 * error is one of the usual ways a connection ends.
 */
#include "fail.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "log.hpp"

namespace relay {

void fail(boost::beast::error_code ec, const char* what) {
  namespace net = boost::asio;
  // A timeout counts as an ordinary end too, so an expired connection leaves no log line from
  // here.
  if (ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::not_connected || ec == net::error::bad_descriptor ||
      ec == net::ssl::error::stream_truncated || ec == boost::beast::websocket::error::closed ||
      ec == boost::beast::http::error::end_of_stream || ec == boost::beast::error::timeout)
    return;
  log::debug(std::string(what) + ": " + ec.message());
}

}  // namespace relay
