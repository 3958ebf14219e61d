// Request-target and path helpers shared by the server, the router and the
// test helpers: parsing a target into path and query, cleaning a path, and
// escaping a path for a Location header.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorle::http {

// Fills r.RequestURI, r.Path and r.RawQuery from target, and r.Host when the
// target is in absolute form ("http://host/path") or is the authority of a
// CONNECT request. Fails on a target that is none of the request-target
// forms or whose path holds a malformed percent escape.
errors::Error ParseTarget(std::string_view method, std::string_view target, Request& r);

// The canonical form of an absolute path: repeated slashes, "." and ".."
// segments removed, a trailing slash kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// path with every byte that may not appear literally in a URL path
// percent-encoded ("/a b" gives "/a%20b").
std::string EscapePath(std::string_view path);

// host without its ":port" suffix ("example.com:80" gives "example.com",
// "[::1]:80" gives "::1"); a host without a port stays as it is.
std::string_view StripHostPort(std::string_view host);

}  // namespace quorle::http
