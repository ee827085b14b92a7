#include "foundation/safe_websocket/beast_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lumora::foundation::safe_websocket {

namespace detail {

bool RunningOnExecutor(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return s->running_in_this_thread();
  }
  if (const auto* e = ex.target<IoExecutor>()) return e->running_in_this_thread();
  return false;
}

}  // namespace detail

template class BeastConnection<PlainWebSocket>;
template class BeastConnection<
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;

}  // namespace lumora::foundation::safe_websocket
