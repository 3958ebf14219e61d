/*
 * Pins the wire format to literal bytes and checks how received packets are split, sorted and
 * turned into errors. The encoding tests build a whole call and compare it with a hex dump; the
 * decoding tests start from such a dump and skip the 28 bytes of length word and header to reach
 * the payload. The error body is also encoded and decoded again, which covers optional parts the
 * dump lacks. Tables of cases cover the limits and the sorting rules.
 */
#include "platform/libvirtrpc/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace quorle::libvirtrpc {
namespace {

// Parses "0000001c 20008086 ..." (blanks and newlines ignored) into bytes.
std::vector<uint8_t> Hex(const std::string& text) {
  // Blanks go first so that the dumps can be grouped in 4-byte words. Each pair of digits then
  // becomes one byte, and an odd digit at the end is dropped.
  std::string digits;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The uuid bytes and the id reappear in the dump that EncodesInterfaceStatsCall expects, so a
// change here must be made there too.
Domain TestDomain() {
  Domain d;
  d.name = "test";
  d.uuid = {0x66, 0x95, 0xeb, 0x01, 0xf6, 0xa4, 0x83, 0x04, 0x79, 0xaa, 0x97, 0xf2, 0x50, 0x2e, 0x19, 0x3f};
  d.id = 1;
  return d;
}

TEST(ProtocolTest, EncodesConnectOpenCall) {
  std::vector<uint8_t> pkt;
  BeginPacket(pkt, Header{kRemoteProgram, kRemoteProtocolVersion, kProcConnectOpen, kTypeCall, 1, kStatusOk});
  xdr::Encoder e(pkt);
  EncodeConnectOpenArgs(e, std::string("qemu:///system"), 0);
  FinishPacket(pkt);
  // The length 0x38 is 56: 28 for length word and header, 4 for the flag that the name is present,
  // 4 for its length, 16 for its 14 characters padded to a multiple of four, and 4 for the flags.
  EXPECT_EQ(pkt, Hex("00000038 20008086 00000001 00000001 00000000 00000001 00000000"
                     "00000001 0000000e 71656d75 3a2f2f2f 73797374 656d0000 00000000"));
}

TEST(ProtocolTest, EncodesInterfaceStatsCall) {
  std::vector<uint8_t> pkt;
  BeginPacket(pkt, Header{kRemoteProgram, kRemoteProtocolVersion, kProcDomainInterfaceStats, kTypeCall, 2, kStatusOk});
  xdr::Encoder e(pkt);
  EncodeInterfaceStatsArgs(e, TestDomain(), "testnet0");
  FinishPacket(pkt);
  // The length 0x44 is 68: 28 for length word and header, 8 for the name, 16 for the uuid, 4 for
  // the id and 12 for the path. The uuid has no length word because its size is fixed.
  EXPECT_EQ(pkt, Hex("00000044 20008086 00000001 00000041 00000000 00000002 00000000"
                     "00000004 74657374 6695eb01 f6a48304 79aa97f2 502e193f 00000001"
                     "00000008 74657374 6e657430"));
}

TEST(ProtocolTest, DecodesInterfaceStatsReply) {
  // The eight counters take 8 bytes each, so the packet has 28 + 64 = 92 bytes, which is 0x5c. The
  // first, 0x000f4240, is 1000000; the last has all bits set and must come out as -1, which shows
  // that the counters are signed.
  auto pkt = Hex("0000005c 20008086 00000001 00000041 00000001 00000002 00000000"
                 "00000000 000f4240 00000000 000007d0 00000000 00000000 00000000 00000003"
                 "00000000 0007a120 00000000 000005dc 00000000 00000000 ffffffff ffffffff");
  ASSERT_FALSE(CheckPacketLength(LoadWord(pkt.data())));
  Header h = DecodeHeader(pkt.data() + 4);
  EXPECT_EQ(h.prog, kRemoteProgram);
  EXPECT_EQ(h.proc, kProcDomainInterfaceStats);
  EXPECT_EQ(h.type, kTypeReply);
  EXPECT_EQ(h.serial, 2u);
  EXPECT_EQ(h.status, kStatusOk);
  xdr::Decoder d(pkt.data() + kMinPacketLength, pkt.size() - kMinPacketLength);
  InterfaceStats s = DecodeInterfaceStatsRet(d);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(s.rx_bytes, 1000000);
  EXPECT_EQ(s.rx_packets, 2000);
  EXPECT_EQ(s.rx_errs, 0);
  EXPECT_EQ(s.rx_drop, 3);
  EXPECT_EQ(s.tx_bytes, 500000);
  EXPECT_EQ(s.tx_packets, 1500);
  EXPECT_EQ(s.tx_errs, 0);
  EXPECT_EQ(s.tx_drop, -1);
}

TEST(ProtocolTest, DecodesAuthListReply) {
  // Procedure 0x42 is 66, AUTH_LIST. The payload is a count of 1 and a single type, 0.
  auto pkt = Hex("00000024 20008086 00000001 00000042 00000001 00000008 00000000 00000001 00000000");
  xdr::Decoder d(pkt.data() + kMinPacketLength, pkt.size() - kMinPacketLength);
  EXPECT_EQ(DecodeAuthListRet(d), std::vector<int32_t>{kAuthNone});
  EXPECT_TRUE(d.ok());
}

TEST(ProtocolTest, DecodesDaemonErrorBody) {
  // The second line holds code 39 and domain 7. The message follows as a presence flag, the length
  // 0x17 (23) and 23 characters with one byte of padding. Then come level 2, no domain, str1 "%s",
  // str2 with the message's text again, no str3, two integers of -1 and no network.
  auto pkt = Hex("00000088 20008086 00000001 0000270f 00000001 00000001 00000001"
                 "00000027 00000007"
                 "00000001 00000017 756e6b6e 6f776e20 70726f63 65647572 653a2039 39393900"
                 "00000002 00000000"
                 "00000001 00000002 25730000"
                 "00000001 00000017 756e6b6e 6f776e20 70726f63 65647572 653a2039 39393900"
                 "00000000 ffffffff ffffffff 00000000");
  ASSERT_EQ(LoadWord(pkt.data()), pkt.size());
  xdr::Decoder d(pkt.data() + kMinPacketLength, pkt.size() - kMinPacketLength);
  RemoteError e = DecodeErrorBody(d);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Nothing left over shows that the decoder read the whole body; a field it missed at the end
  // would leave bytes here.
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(e.code, 39);
  EXPECT_EQ(e.domain, 7);
  EXPECT_EQ(e.message, std::optional<std::string>("unknown procedure: 9999"));
  EXPECT_EQ(e.level, 2);
  EXPECT_EQ(e.str1, std::optional<std::string>("%s"));
  EXPECT_EQ(e.str3, std::nullopt);
  EXPECT_EQ(e.int1, -1);
  EXPECT_EQ(ErrorFromReply(e).message(), "unsupported procedure requested");
}

// Every optional part is set, so each presence flag is written as true, including those of the
// domain and network that the dump above leaves out. The strings str1 to str3 have 1, 2 and 3
// characters and so need 3, 2 and 1 bytes of padding; a mistake there would shift the fields that
// follow.
TEST(ProtocolTest, ErrorBodyRoundTripsWithAllOptionalParts) {
  RemoteError in;
  in.code = 42;
  in.domain = 12;
  in.message = "Domain not found";
  in.level = 2;
  in.dom = TestDomain();
  in.str1 = "a";
  in.str2 = "bb";
  in.str3 = "ccc";
  in.int1 = 7;
  in.int2 = -7;
  in.netName = "default";
  in.netUuid[0] = 0xab;
  std::vector<uint8_t> buf;
  xdr::Encoder e(buf);
  EncodeErrorBody(e, in);
  xdr::Decoder d(buf.data(), buf.size());
  RemoteError out = DecodeErrorBody(d);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(out.message, in.message);
  EXPECT_EQ(out.dom->name, "test");
  EXPECT_EQ(out.str3, in.str3);
  EXPECT_EQ(out.int2, -7);
  EXPECT_EQ(out.netName, in.netName);
  EXPECT_EQ(out.netUuid, in.netUuid);
}

TEST(ProtocolTest, ErrorFromReply) {
  struct Case {
    int32_t code;
    std::optional<std::string> message;
    bool wantError;
    std::string wantText;
  };
  // The rows show which rule wins. An ordinary message passes through exactly, with its spaces,
  // quotes and newline; code 0 is success even with a message; the unknown procedure phrase is
  // found in the middle of a text as well; and without a message the text is made from the code
  // and the domain.
  const Case cases[] = {
      {42, "Domain not found: no domain with matching uuid", true, "Domain not found: no domain with matching uuid"},
      {1, " spaces and \"quotes\" kept\n", true, " spaces and \"quotes\" kept\n"},
      {0, "code 0 is success", false, ""},
      {0, std::nullopt, false, ""},
      {39, "unknown procedure: 9999", true, "unsupported procedure requested"},
      {1, "wrapped: unknown procedure: 12 here", true, "unsupported procedure requested"},
      {1, std::nullopt, true, "error reply without a message (code 1, domain 7)"},
  };
  for (const auto& c : cases) {
    RemoteError e;
    e.code = c.code;
    e.domain = 7;
    e.message = c.message;
    errors::Error err = ErrorFromReply(e);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << c.code << " " << c.message.value_or("(none)");
    EXPECT_EQ(err.message(), c.wantText);
  }
}

TEST(ProtocolTest, PacketLengthLimits) {
  struct Case {
    uint32_t length;
    bool ok;
  };
  // 27 and 28 lie on either side of the smallest packet. 0x02000004 is 33554432 plus the 4 bytes
  // of the length word, the largest length allowed, and one more is refused.
  const Case cases[] = {{0, false}, {4, false}, {27, false}, {28, true}, {0x02000004, true}, {0x02000005, false},
                        {0xffffffff, false}};
  for (const auto& c : cases) EXPECT_EQ(CheckPacketLength(c.length).ok(), c.ok) << c.length;
}

TEST(ProtocolTest, ListAllDomainsRefusesCountsItCannotHold) {
  // 16385 domains claimed: over the protocol's limit, rejected before any allocation.
  std::vector<uint8_t> buf;
  xdr::Encoder e(buf);
  // Only the count is written, with no domains after it. The expected text names the maximum, so
  // the limit has to be checked before the missing data is noticed.
  e.Uint32(kRemoteDomainListMax + 1);
  xdr::Decoder d(buf.data(), buf.size());
  EXPECT_TRUE(DecodeListAllDomainsRet(d).empty());
  EXPECT_EQ(d.error().message(), "domain list count 16385 exceeds maximum 16384");
}

// The filler need not decode as anything, since ScanPackets reads only the length word.
// FinishPacket runs after the resize so that the length includes the filler: 8 bytes of payload
// give 36.
std::vector<uint8_t> PacketBytes(const Header& h, size_t payload) {
  std::vector<uint8_t> out;
  BeginPacket(out, h);
  out.resize(out.size() + payload, 0xab);
  FinishPacket(out);
  return out;
}

TEST(ProtocolTest, ScanPacketsSplitsTheStream) {
  const Header reply{kRemoteProgram, 1, kProcAuthList, kTypeReply, 1, kStatusOk};
  auto a = PacketBytes(reply, 8);  // 36 bytes
  auto b = PacketBytes(reply, 0);  // 28 bytes
  std::vector<uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // The stream is now 36 + 28 + 10 = 74 bytes long, and each case scans only its first `size`
  // bytes.
  stream.insert(stream.end(), a.begin(), a.begin() + 10);  // the start of a third

  struct Case {
    size_t size;
    size_t wantConsumed;
    size_t wantNeed;
    int wantPackets;
  };
  // wantNeed is the full size of the incomplete packet, not the number of bytes still to come:
  // with 4 bytes in, it is 36, not 32. With 40 bytes, the first packet uses 36 and the other 4 are
  // the second one's length word, so need is 28. It stays 0 while fewer than 4 bytes of the next
  // packet are in.
  const Case cases[] = {
      {0, 0, 0, 0},      // nothing yet
      {3, 0, 0, 0},      // not even a length word
      {4, 0, 36, 0},     // length known, packet incomplete
      {36, 36, 0, 1},    // exactly one
      {40, 36, 28, 1},   // one, and the next one's length
      {64, 64, 0, 2},    // two
      {74, 64, 36, 2},   // two and part of a third
  };
  for (const auto& c : cases) {
    int packets = 0;
    PacketScan scan = ScanPackets(stream.data(), c.size, [&](const uint8_t* p, size_t len) {
      // The handler gets the packet from its length word on, so that word must equal the length
      // passed along.
      EXPECT_EQ(LoadWord(p), len);
      ++packets;
      return errors::Error();
    });
    EXPECT_FALSE(scan.err) << c.size;
    EXPECT_EQ(scan.consumed, c.wantConsumed) << c.size;
    EXPECT_EQ(scan.need, c.wantNeed) << c.size;
    EXPECT_EQ(packets, c.wantPackets) << c.size;
  }
}

TEST(ProtocolTest, ScanPacketsStopsAtTheFirstError) {
  auto a = PacketBytes(Header{kRemoteProgram, 1, kProcAuthList, kTypeReply, 1, kStatusOk}, 0);
  std::vector<uint8_t> stream = a;
  // A length of 5 is too small to hold a header. The valid packet behind it must not be handled,
  // because a bad length gives no way to find where the next packet starts.
  const uint8_t bad[4] = {0, 0, 0, 5};
  stream.insert(stream.end(), bad, bad + 4);
  stream.insert(stream.end(), a.begin(), a.end());
  int packets = 0;
  PacketScan scan = ScanPackets(stream.data(), stream.size(), [&](const uint8_t*, size_t) {
    ++packets;
    return errors::Error();
  });
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(scan.consumed, 28u);
  EXPECT_EQ(scan.err.message(), "packet length 5 is below the header size 28");

  packets = 0;
  scan = ScanPackets(a.data(), a.size(), [&](const uint8_t*, size_t) {
    ++packets;
    return errors::Error::New("handler says no");
  });
  // A packet whose handler fails is not added to consumed, although its bytes were complete.
  EXPECT_EQ(scan.consumed, 0u);
  EXPECT_EQ(scan.err.message(), "handler says no");
}

TEST(ProtocolTest, IsReplySortsPackets) {
  struct Case {
    const char* name;
    Header h;
    bool wantReply;
    std::string wantError;
  };
  // The non-reply rows vary the program and version freely, because the type alone makes IsReply
  // return false. The rows of type kTypeReply must also match program, version and status. The row
  // with descriptors is otherwise a correct reply, so only its type can cause the error.
  const Case cases[] = {
      {"reply", {kRemoteProgram, 1, 14, kTypeReply, 3, kStatusOk}, true, ""},
      {"error reply", {kRemoteProgram, 1, 14, kTypeReply, 3, kStatusError}, true, ""},
      {"keepalive ping", {kKeepaliveProgram, 1, kKeepalivePing, kTypeMessage, 0, kStatusOk}, false, ""},
      {"event", {kRemoteProgram, 1, 207, kTypeMessage, 1, kStatusOk}, false, ""},
      {"event of another program", {0x12345678, 9, 1, kTypeMessage, 1, kStatusOk}, false, ""},
      {"stream data", {kRemoteProgram, 1, 14, kTypeStream, 3, kStatusContinue}, false, ""},
      {"call from the daemon", {kRemoteProgram, 1, 14, kTypeCall, 3, kStatusOk}, false, ""},
      {"wrong program", {0x20008087, 1, 14, kTypeReply, 3, kStatusOk}, false,
       "reply for program 0x20008087 version 1, want 0x20008086 version 1"},
      {"wrong version", {kRemoteProgram, 0, 14, kTypeReply, 3, kStatusOk}, false,
       "reply for program 0x20008086 version 0, want 0x20008086 version 1"},
      {"continue status", {kRemoteProgram, 1, 14, kTypeReply, 3, kStatusContinue}, false,
       "reply with unknown status 2"},
      {"reply with descriptors", {kRemoteProgram, 1, 14, kTypeReplyWithFds, 3, kStatusOk}, false,
       "unexpected reply with file descriptors to serial 3"},
  };
  for (const auto& c : cases) {
    auto r = IsReply(c.h);
    EXPECT_EQ(r.error().message(), c.wantError) << c.name;
    // For the rows that expect an error, the text compared above is the whole check and wantReply
    // is not looked at.
    if (r.ok()) {
      EXPECT_EQ(r.value(), c.wantReply) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorle::libvirtrpc
