// Fuzzes everything the client reads from the daemon's stream: the framing
// (length words), the header checks, the error body and the ret decoder of
// each procedure the exporter calls. The input is taken as the byte stream a
// daemon sent; every reply is decoded as the procedure its header names, and
// its payload is also run through every other decoder.
#include <cstddef>
#include <cstdint>

#include "platform/libvirtrpc/protocol.h"

namespace {

using namespace quorle;
using namespace quorle::libvirtrpc;

void DecodeAs(int32_t proc, xdr::Decoder& d) {
  switch (proc) {
    case kProcAuthList: DecodeAuthListRet(d); break;
    case kProcAuthPolkit: DecodeAuthPolkitRet(d); break;
    case kProcConnectListAllDomains: DecodeListAllDomainsRet(d); break;
    case kProcDomainGetXMLDesc: DecodeGetXMLDescRet(d); break;
    case kProcDomainInterfaceStats: DecodeInterfaceStatsRet(d); break;
    default: break;  // CONNECT_OPEN and unknown procedures return nothing
  }
}

errors::Error HandlePacket(const uint8_t* p, size_t len) {
  const Header h = DecodeHeader(p + kLengthWordSize);
  auto isReply = IsReply(h);
  if (!isReply.ok()) return isReply.error();
  if (!isReply.value()) return {};
  errors::Error daemonError;
  const uint8_t* payload = p + kMinPacketLength;
  const size_t size = len - kMinPacketLength;
  auto err = DecodeReplyPayload(h, payload, size, [&](xdr::Decoder& d) { DecodeAs(h.proc, d); }, &daemonError);
  // Every decoder must cope with any payload.
  for (int32_t proc : {kProcAuthList, kProcAuthPolkit, kProcConnectListAllDomains, kProcDomainGetXMLDesc,
                       kProcDomainInterfaceStats}) {
    xdr::Decoder d(payload, size);
    DecodeAs(proc, d);
  }
  xdr::Decoder d(payload, size);
  ErrorFromReply(DecodeErrorBody(d));
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Like the reader: scan, and after a bad packet stop (the stream is lost).
  PacketScan scan = ScanPackets(data, size, HandlePacket);
  (void)scan;
  return 0;
}
