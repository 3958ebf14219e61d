/*
 * Turns libvirt calls into packets, and received packets back into values. A call is built in one
 * buffer by BeginPacket, an argument encoder and FinishPacket, in that order. On the way in, the
 * length word is checked and the header decoded, then IsReply tells whether the packet is a reply,
 * whose status selects a result decoder or DecodeErrorBody. XDR carries no field tags, so the
 * order of the encode and decode calls is itself the wire format and must not change.
 */
#include "platform/libvirtrpc/protocol.h"

namespace quorle::libvirtrpc {

std::string ProcName(int32_t proc) {
  switch (proc) {
    case kProcConnectOpen: return "CONNECT_OPEN";
    case kProcConnectClose: return "CONNECT_CLOSE";
    case kProcDomainGetXMLDesc: return "DOMAIN_GET_XML_DESC";
    case kProcDomainInterfaceStats: return "DOMAIN_INTERFACE_STATS";
    case kProcAuthList: return "AUTH_LIST";
    case kProcAuthPolkit: return "AUTH_POLKIT";
    case kProcConnectListAllDomains: return "CONNECT_LIST_ALL_DOMAINS";
  }
  // A number without a name still gives a readable text, such as "procedure 9999".
  return "procedure " + std::to_string(proc);
}

errors::Error CheckPacketLength(uint32_t length) {
  if (length < kMinPacketLength) {
    return errors::Errorf("packet length %u is below the header size %u", length, kMinPacketLength);
  }
  // The check above guarantees at least 28, so this subtraction cannot wrap. The limit leaves out
  // the length word, so the largest accepted length is 33554432 + 4 = 33554436.
  if (length - kLengthWordSize > kMaxMessage) {
    return errors::Errorf("packet length %u exceeds the maximum %u", length, kMaxMessage + kLengthWordSize);
  }
  return {};
}

uint32_t LoadWord(const uint8_t* p) {
  // Each shifted byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. Bytes 00 00 00 1c give 28.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The header starts after the length word, so for a whole packet the caller passes its start plus
// 4.
Header DecodeHeader(const uint8_t* p) {
  Header h;
  h.prog = LoadWord(p);
  h.vers = LoadWord(p + 4);
  h.proc = static_cast<int32_t>(LoadWord(p + 8));
  h.type = static_cast<int32_t>(LoadWord(p + 12));
  h.serial = LoadWord(p + 16);
  h.status = static_cast<int32_t>(LoadWord(p + 20));
  return h;
}

errors::Result<bool> IsReply(const Header& h) {
  if (h.type == kTypeReplyWithFds) {
    // Nothing we call passes descriptors, and their extra bytes would put the
    // stream out of step.
    return errors::Errorf("unexpected reply with file descriptors to serial %u", h.serial);
  }
  // This must come before the program check: keepalive packets carry another program number and
  // are to be ignored, not treated as errors. It must also follow the descriptor check, or such
  // replies would be ignored too.
  if (h.type != kTypeReply) return false;
  if (h.prog != kRemoteProgram || h.vers != kRemoteProtocolVersion) {
    return errors::Errorf("reply for program 0x%x version %u, want 0x%x version %u", h.prog, h.vers, kRemoteProgram,
                          kRemoteProtocolVersion);
  }
  // kStatusContinue also ends here, since a plain reply may only be OK or ERROR.
  if (h.status != kStatusOk && h.status != kStatusError) {
    return errors::Errorf("reply with unknown status %d", h.status);
  }
  return true;
}

void BeginPacket(std::vector<uint8_t>& out, const Header& header) {
  // The packet has to start at offset 0, because FinishPacket patches the length there.
  out.clear();
  xdr::Encoder e(out);
  e.Uint32(0);  // length, patched by FinishPacket
  e.Uint32(header.prog);
  e.Uint32(header.vers);
  e.Int32(header.proc);
  e.Int32(header.type);
  e.Uint32(header.serial);
  e.Int32(header.status);
}

void FinishPacket(std::vector<uint8_t>& out) {
  // The length counts its own word, so a packet without payload says 28. Bytes appended after this
  // call would not be counted.
  xdr::Encoder(out).PatchUint32(0, static_cast<uint32_t>(out.size()));
}

void EncodeDomain(xdr::Encoder& e, const Domain& dom) {
  e.String(dom.name);
  e.FixedOpaque(dom.uuid.data(), dom.uuid.size());
  e.Int32(dom.id);
}

void EncodeConnectOpenArgs(xdr::Encoder& e, const std::optional<std::string>& name, uint32_t flags) {
  e.OptionalString(name);
  e.Uint32(flags);
}

void EncodeListAllDomainsArgs(xdr::Encoder& e, int32_t needResults, uint32_t flags) {
  e.Int32(needResults);
  e.Uint32(flags);
}

void EncodeGetXMLDescArgs(xdr::Encoder& e, const Domain& dom, uint32_t flags) {
  EncodeDomain(e, dom);
  e.Uint32(flags);
}

void EncodeInterfaceStatsArgs(xdr::Encoder& e, const Domain& dom, const std::string& path) {
  EncodeDomain(e, dom);
  e.String(path);
}

Domain DecodeDomain(xdr::Decoder& d) {
  Domain dom;
  dom.name = d.String(kRemoteStringMax, "domain name");
  d.FixedOpaque(dom.uuid.data(), dom.uuid.size());
  dom.id = d.Int32();
  return dom;
}

std::vector<int32_t> DecodeAuthListRet(xdr::Decoder& d) {
  // The 4 is the encoded size of one element.
  uint32_t n = d.ArrayCount(kRemoteAuthTypeListMax, 4, "auth type list");
  std::vector<int32_t> types;
  types.reserve(n);
  // The loop stops at the first failed read and the list may then be partial, so the caller must
  // check d.ok() before using it.
  for (uint32_t i = 0; i < n && d.ok(); ++i) types.push_back(d.Int32());
  return types;
}

int32_t DecodeAuthPolkitRet(xdr::Decoder& d) { return d.Int32(); }

std::vector<Domain> DecodeListAllDomainsRet(xdr::Decoder& d) {
  // A domain takes at least 24 bytes: an empty name, the uuid and the id.
  uint32_t n = d.ArrayCount(kRemoteDomainListMax, 4 + kUuidSize + 4, "domain list");
  std::vector<Domain> domains;
  domains.reserve(n);
  for (uint32_t i = 0; i < n && d.ok(); ++i) domains.push_back(DecodeDomain(d));
  // The word must still be read: if it is missing, the decoder fails and the list is cleared
  // below.
  d.Uint32();  // the number of matches; the list is what counts
  if (!d.ok()) domains.clear();
  return domains;
}

std::string DecodeGetXMLDescRet(xdr::Decoder& d) { return d.String(kRemoteStringMax, "domain XML"); }

InterfaceStats DecodeInterfaceStatsRet(xdr::Decoder& d) {
  InterfaceStats s;
  s.rx_bytes = d.Int64();
  s.rx_packets = d.Int64();
  s.rx_errs = d.Int64();
  s.rx_drop = d.Int64();
  s.tx_bytes = d.Int64();
  s.tx_packets = d.Int64();
  s.tx_errs = d.Int64();
  s.tx_drop = d.Int64();
  return s;
}

RemoteError DecodeErrorBody(xdr::Decoder& d) {
  RemoteError r;
  r.code = d.Int32();
  r.domain = d.Int32();
  r.message = d.OptionalString(kErrorStringMax, "error message");
  r.level = d.Int32();
  // An optional struct is a flag, followed by its fields only when the flag is true.
  if (d.Bool()) r.dom = DecodeDomain(d);
  r.str1 = d.OptionalString(kErrorStringMax, "error str1");
  r.str2 = d.OptionalString(kErrorStringMax, "error str2");
  r.str3 = d.OptionalString(kErrorStringMax, "error str3");
  r.int1 = d.Int32();
  r.int2 = d.Int32();
  // One flag covers both the name and the uuid, so netUuid stays all zeros when netName is empty.
  if (d.Bool()) {
    r.netName = d.String(kRemoteStringMax, "error network name");
    d.FixedOpaque(r.netUuid.data(), r.netUuid.size());
  }
  return r;
}

// Mirrors DecodeErrorBody field by field; a change to one needs the same change in the other. A
// netUuid without a netName is not written.
void EncodeErrorBody(xdr::Encoder& e, const RemoteError& r) {
  e.Int32(r.code);
  e.Int32(r.domain);
  e.OptionalString(r.message);
  e.Int32(r.level);
  e.Bool(r.dom.has_value());
  if (r.dom) EncodeDomain(e, *r.dom);
  e.OptionalString(r.str1);
  e.OptionalString(r.str2);
  e.OptionalString(r.str3);
  e.Int32(r.int1);
  e.Int32(r.int2);
  e.Bool(r.netName.has_value());
  if (r.netName) {
    e.String(*r.netName);
    e.FixedOpaque(r.netUuid.data(), r.netUuid.size());
  }
}

errors::Error ErrorFromReply(const RemoteError& body) {
  // This comes before the code check, so a message naming an unknown procedure is an error even
  // with code 0. The search finds the phrase anywhere in the text.
  if (body.message && body.message->find("unknown procedure") != std::string::npos) {
    return errors::Error::New("unsupported procedure requested");
  }
  if (body.code == 0) return {};
  if (body.message) return errors::Error::New(*body.message);
  return errors::Errorf("error reply without a message (code %d, domain %d)", body.code, body.domain);
}

}  // namespace quorle::libvirtrpc
