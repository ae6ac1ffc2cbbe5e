/*
 * Translates Asio error codes into a StreamError or a plain end of stream.
 */
#include "comm/asio_stream.hpp"

#include <boost/asio/ssl/error.hpp>

namespace zelkor::comm {

StreamError stream_error(const boost::system::error_code& ec) {
  StreamError e;
  // Numbers from other categories, such as end of file, are not the system's; os_code stays 0.
  if (ec.category() == boost::system::system_category()) e.os_code = ec.value();
  e.text = ec.message();
  e.aborted = ec == boost::asio::error::operation_aborted;
  return e;
}

bool is_stream_end(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace zelkor::comm
