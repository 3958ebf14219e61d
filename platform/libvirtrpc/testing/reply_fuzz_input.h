// The input of the reply fuzzer (platform/libvirtrpc/reply_fuzz.cpp): one
// byte that picks the blocking call, then the bytes the daemon sends. The
// fuzzer's Connection starts, in this order, DOMAIN_GET_XML_DESC (serial
// kSerialXML), DOMAIN_INTERFACE_STATS given up at once (kSerialGivenUp: its
// reply is dropped), DOMAIN_INTERFACE_STATS (kSerialStats), and then makes
// the blocking call kBlockingProcs[byte % 4] (kSerialBlocking).
//
// ReplyFuzzInput turns a recorded stream into such an input: the replies to
// those procedures get the serials above, and the first blocking one picks
// the byte, so recorded replies reach their decoders through the client's
// own serial matching.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/libvirtrpc/protocol.h"

namespace quorle::libvirtrpc::testing {

inline constexpr uint32_t kSerialXML = 1;
inline constexpr uint32_t kSerialGivenUp = 2;
inline constexpr uint32_t kSerialStats = 3;
inline constexpr uint32_t kSerialBlocking = 4;
inline constexpr int32_t kBlockingProcs[4] = {kProcAuthList, kProcAuthPolkit, kProcConnectOpen,
                                              kProcConnectListAllDomains};

inline std::vector<uint8_t> ReplyFuzzInput(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(n + 1, 0);
  std::copy(p, p + n, out.begin() + 1);
  bool picked = false;
  size_t at = 1;
  while (out.size() - at >= kMinPacketLength) {
    const uint32_t len = LoadWord(&out[at]);
    if (CheckPacketLength(len) || out.size() - at < len) break;
    const Header h = DecodeHeader(&out[at + kLengthWordSize]);
    uint32_t serial = h.serial;
    if (h.prog == kRemoteProgram && h.type == kTypeReply) {
      if (h.proc == kProcDomainGetXMLDesc) serial = kSerialXML;
      if (h.proc == kProcDomainInterfaceStats) serial = kSerialStats;
      for (size_t i = 0; i < std::size(kBlockingProcs); ++i) {
        if (h.proc != kBlockingProcs[i]) continue;
        serial = kSerialBlocking;
        if (!picked) out[0] = static_cast<uint8_t>(i);
        picked = true;
      }
    }
    for (int b = 0; b < 4; ++b) out[at + 20 + b] = static_cast<uint8_t>(serial >> (24 - 8 * b));
    at += len;
  }
  return out;
}

}  // namespace quorle::libvirtrpc::testing
