// The wire format of the libvirt remote protocol as the Connection speaks it:
// packet framing, the call header, the argument encoders and the reply
// decoders of the procedures the Connection offers, and the error body.
//
// Everything here is pure (no I/O), so the reader thread, the tests, the fake
// daemon and the fuzzer share one implementation. Decoders report bad input
// through the xdr::Decoder's sticky error and never allocate more than the
// input can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/libvirtrpc/remote.h"
#include "platform/xdr/xdr.h"

namespace quorle::libvirtrpc {

inline constexpr uint32_t kRemoteProgram = 0x20008086;
inline constexpr uint32_t kRemoteProtocolVersion = 1;
inline constexpr uint32_t kKeepaliveProgram = 0x6b656570;
inline constexpr uint32_t kKeepaliveVersion = 1;
inline constexpr int32_t kKeepalivePing = 1;
inline constexpr int32_t kKeepalivePong = 2;

// Procedure numbers.
inline constexpr int32_t kProcConnectOpen = 1;
inline constexpr int32_t kProcConnectClose = 2;
inline constexpr int32_t kProcDomainGetXMLDesc = 14;
inline constexpr int32_t kProcDomainInterfaceStats = 65;
inline constexpr int32_t kProcAuthList = 66;
inline constexpr int32_t kProcAuthPolkit = 70;
inline constexpr int32_t kProcConnectListAllDomains = 273;

// CONNECT_OPEN flags: a read-only connection (the daemon then refuses every
// call that would change anything).
inline constexpr uint32_t kConnectReadOnly = 1;

// Packet types and statuses.
inline constexpr int32_t kTypeCall = 0;
inline constexpr int32_t kTypeReply = 1;
inline constexpr int32_t kTypeMessage = 2;
inline constexpr int32_t kTypeStream = 3;
inline constexpr int32_t kTypeCallWithFds = 4;
inline constexpr int32_t kTypeReplyWithFds = 5;
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusError = 1;
inline constexpr int32_t kStatusContinue = 2;

// Size limits.
inline constexpr uint32_t kLengthWordSize = 4;
inline constexpr uint32_t kHeaderSize = 24;
inline constexpr uint32_t kMinPacketLength = kLengthWordSize + kHeaderSize;  // 28
inline constexpr uint32_t kMaxMessage = 33554432;  // the largest (length - 4)
inline constexpr uint32_t kRemoteStringMax = 4194304;
inline constexpr uint32_t kRemoteDomainListMax = 16384;
inline constexpr uint32_t kRemoteAuthTypeListMax = 20;
inline constexpr uint32_t kErrorStringMax = 4194304;
inline constexpr size_t kUuidSize = 16;

// The procedure's name as error texts show it ("DOMAIN_GET_XML_DESC").
std::string ProcName(int32_t proc);

// The 24-byte header that follows the length word.
struct Header {
  uint32_t prog = 0;
  uint32_t vers = 0;
  int32_t proc = 0;
  int32_t type = 0;
  uint32_t serial = 0;
  int32_t status = 0;
};

// Checks a packet's length word (the whole packet's size, these 4 bytes
// included): at least header size, at most the protocol's maximum.
errors::Error CheckPacketLength(uint32_t length);
// Reads the 32-bit big-endian word at p.
uint32_t LoadWord(const uint8_t* p);
// Decodes the header at p. REQUIRES: 24 readable bytes.
Header DecodeHeader(const uint8_t* p);

// The outcome of ScanPackets over a buffer of received bytes.
struct PacketScan {
  size_t consumed = 0;  // bytes of whole packets handled
  size_t need = 0;      // size of the incomplete packet that follows, once its length word is in
  errors::Error err;    // a bad length word, or the first error `handle` returned
};

// Hands each complete packet at the start of buf[0, size) to
// `handle(const uint8_t* packet, size_t length)` (length word included),
// which returns an errors::Error; stops at the first error.
template <typename Handle>
PacketScan ScanPackets(const uint8_t* buf, size_t size, Handle&& handle) {
  PacketScan scan;
  while (size - scan.consumed >= kLengthWordSize) {
    const uint8_t* p = buf + scan.consumed;
    uint32_t len = LoadWord(p);
    if ((scan.err = CheckPacketLength(len))) return scan;
    if (size - scan.consumed < len) {
      scan.need = len;
      return scan;
    }
    if ((scan.err = handle(p, static_cast<size_t>(len)))) return scan;
    scan.consumed += len;
  }
  return scan;
}

// Sorts a packet from the daemon by its header: true for a reply to the
// remote program (to be matched to its call by serial); false for packets a
// client ignores (keepalive, events, stream data); an error for a packet
// that breaks the protocol (a reply of another program or version, with an
// unknown status, or carrying file descriptors).
errors::Result<bool> IsReply(const Header& h);

// Decodes the payload of a reply: with status OK through `decodeRet(xdr::Decoder&)`,
// with status ERROR as an error body, whose meaning for the caller
// (ErrorFromReply) lands in *daemonError. Returns the decode failure, if any,
// prefixed with the procedure's name.
template <typename DecodeRet>
errors::Error DecodeReplyPayload(const Header& h, const uint8_t* payload, size_t size, DecodeRet&& decodeRet,
                                 errors::Error* daemonError);

// Starts a packet in `out` (cleared): a placeholder length word and the
// header. Append the payload with an xdr::Encoder, then call FinishPacket.
void BeginPacket(std::vector<uint8_t>& out, const Header& header);
void FinishPacket(std::vector<uint8_t>& out);

// Argument encoders.
void EncodeDomain(xdr::Encoder& e, const Domain& dom);
void EncodeConnectOpenArgs(xdr::Encoder& e, const std::optional<std::string>& name, uint32_t flags);
void EncodeListAllDomainsArgs(xdr::Encoder& e, int32_t needResults, uint32_t flags);
void EncodeGetXMLDescArgs(xdr::Encoder& e, const Domain& dom, uint32_t flags);
void EncodeInterfaceStatsArgs(xdr::Encoder& e, const Domain& dom, const std::string& path);

// Reply (ret) decoders. Bad input fails the decoder; check d.ok() after.
Domain DecodeDomain(xdr::Decoder& d);
std::vector<int32_t> DecodeAuthListRet(xdr::Decoder& d);
int32_t DecodeAuthPolkitRet(xdr::Decoder& d);
std::vector<Domain> DecodeListAllDomainsRet(xdr::Decoder& d);
std::string DecodeGetXMLDescRet(xdr::Decoder& d);
InterfaceStats DecodeInterfaceStatsRet(xdr::Decoder& d);

// The error body of a reply with status ERROR.
struct RemoteError {
  int32_t code = 0;
  int32_t domain = 0;
  std::optional<std::string> message;
  int32_t level = 0;
  std::optional<Domain> dom;
  std::optional<std::string> str1, str2, str3;
  int32_t int1 = 0;
  int32_t int2 = 0;
  std::optional<std::string> netName;
  std::array<uint8_t, kUuidSize> netUuid{};
};
RemoteError DecodeErrorBody(xdr::Decoder& d);
void EncodeErrorBody(xdr::Encoder& e, const RemoteError& body);

// What the caller of a procedure sees for an error reply: the daemon's
// message exactly; "unsupported procedure requested" when the message names
// an unknown procedure; success (the empty Error) for error code 0.
errors::Error ErrorFromReply(const RemoteError& body);

template <typename DecodeRet>
errors::Error DecodeReplyPayload(const Header& h, const uint8_t* payload, size_t size, DecodeRet&& decodeRet,
                                 errors::Error* daemonError) {
  xdr::Decoder d(payload, size);
  if (h.status == kStatusError) {
    RemoteError body = DecodeErrorBody(d);
    if (!d.ok()) return errors::Errorf("%s error reply: %s", ProcName(h.proc).c_str(), d.error().message().c_str());
    *daemonError = ErrorFromReply(body);
    return {};
  }
  decodeRet(d);
  if (!d.ok()) return errors::Errorf("%s reply: %s", ProcName(h.proc).c_str(), d.error().message().c_str());
  *daemonError = {};
  return {};
}

}  // namespace quorle::libvirtrpc
