// The service's front: the five process-wide option values and the two HTTP
// handlers every route goes through, the client allow-list filter
// (`whiteHandler`) and the index page (`rootHandler`).
//
// The option values are set once by option parsing before serving starts
// and only read afterwards, so the handlers read them without a lock. Both
// handlers keep no state between requests: the allow-list is split and the
// page template read and parsed again on every request.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorle::front {

// Option values, with their defaults until the command line is parsed.
extern std::string listenAddress;  // web.listen-address: ":9100"
extern std::string metricsPath;    // web.telemetry-path: "/metrics"
extern std::string libvirtURI;     // libvirt.uri (the daemon's socket): "/var/run/libvirt/libvirt-sock"
extern std::string driver;         // libvirt.driver (the connection URI): "qemu:///system"
extern std::string allowHost;      // allow.host: "127.0.0.1"

// Passes a request on to `next` only when the host part of its remote
// address equals, byte for byte, one of the comma-separated entries of
// `allowHost` (entries are not trimmed; an empty entry never matches; no
// name is resolved, no request header consulted). Otherwise answers 403
// "Forbidden" and logs a "Forbidden" event with "remoteAddress"; a remote
// address without a port answers 500 "Internal Server Error" and logs
// "Error Split Remote Address" with the split error.
http::Handler whiteHandler(http::Handler next);
// Whether whiteHandler lets a request from `remoteAddr` through.
bool allowedClient(std::string_view remoteAddr);

// Whether `mux` would hand r to the metrics path and whiteHandler let it
// through: a scrape, which may wait long for the daemon. The server runs
// every other request (index page, refusals, redirects, 404) in a lane of
// its own, so that none of them waits behind scrapes.
bool mayGather(const http::ServeMux& mux, const http::Request& r);

// The index page: reads and parses "../static/index.html" on every request
// and renders it with the record {MetricsPath}, unescaped, straight into the
// response. Sets no Content-Type (the server sniffs it). A file that cannot
// be read or parsed answers 500 and logs `Error parsing template "<path>"`;
// a failing execution answers 500 (appended to the partial page when some of
// it was written) and logs `Error execute parsing template "<path>"`.
http::Handler rootHandler();
// The same over the template file at `templatePath` (tests point it elsewhere).
http::Handler rootHandler(std::string templatePath);

// The host and port of "host:port", "[v6]:port" or "[v6%zone]:port".
// Errors read "address <hostport>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address" and "... unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
errors::Result<HostPort> splitHostPort(std::string_view hostport);

}  // namespace quorle::front
