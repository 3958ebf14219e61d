// Socket addresses as text: splitting a listen address into host and port,
// and writing a peer's address the way handlers see it in RemoteAddr.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorle::http {

// Host and port of a listen address.
struct HostPort {
  std::string host;  // "" for all interfaces; brackets removed ("::1")
  std::string port;  // as written: "9100", "0", "http"
};

// Splits "host:port", ":port", "[v6]:port" or "[v6%zone]:port": the one
// host:port splitter (listen addresses, a request's RemoteAddr). Errors name
// the address: "address <addr>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected
// character after ']' in address", "... unexpected bracket in address";
// "missing port in address" for "".
errors::Result<HostPort> SplitHostPort(std::string_view addr);

// A listen address split as SplitHostPort does, except that "" means ":80".
errors::Result<HostPort> SplitListenAddress(std::string_view addr);

// An IPv6 address in the text form of RFC 5952 (lower case, the longest run
// of two or more zero groups as "::"), with "%zone" for a scoped address:
// Asio's text, except that an IPv4-mapped or IPv4-compatible address ends
// in two hexadecimal groups, not dotted decimal, and any zone names its
// interface when there is one of that index.
std::string FormatIPv6(const boost::asio::ip::address_v6& a);

// "host:port" of an endpoint: dotted decimal for IPv4, also for an IPv4
// peer seen through a dual-stack socket (::ffff:a.b.c.d); an IPv6 host in
// brackets ("[::1]:54321", "[fe80::1%eth0]:54321").
std::string FormatRemoteAddr(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quorle::http
