// TLS for loopback tests: a server context with a key and a self-signed
// certificate made when the test runs (no key is ever stored), and a client
// side for Conn (see client.h) that trusts anything.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/errors.h"

namespace boost::asio::ssl {
class context;
}

namespace quorle::http::testing {

// A TLS 1.2+ server context with a fresh P-256 key and a self-signed
// certificate for "localhost" and 127.0.0.1, valid for a day.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTLS();

}  // namespace quorle::http::testing
