/*
 * Drives Connection and DialUnix against a scripted daemon in the same process, and in a few tests
 * against a bare socket pair. The fixture opens a connection to a daemon with three domains; a
 * test then replaces the daemon's handler for one procedure, makes calls, and checks the result,
 * the exact error text and whether the connection counts as lost. Handlers belong to the daemon
 * and stay in force across reconnects until replaced. Serials start at 1 on a new connection, and
 * some expected texts depend on how many calls went before.
 */
#include "platform/libvirtrpc/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "test/support/eventually.h"

namespace quorle::libvirtrpc {
namespace {

using testing::FakeDaemon;
using testing::FakeNic;
using testing::MakeDomain;
using testing::Reply;
using testsupport::Eventually;

// The text for a call that was already waiting when the stream ended. Calls made after the loss
// was noticed get "invalid argument" instead, and the tests keep the two apart.
constexpr const char* kInterrupted = "procedure interrupted while awaiting response";


// Joins the parts as they are, with no padding between them, so the caller must pass pieces
// already aligned to XDR's four bytes.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes one XDR integer, four bytes with the highest first: Word(27) gives 00 00 00 1b. The
// tests build length words, counts and broken bodies from it.
std::vector<uint8_t> Word(uint32_t v) {
  std::vector<uint8_t> out;
  xdr::Encoder(out).Uint32(v);
  return out;
}

// A fake daemon with three domains and a connection to it, already opened.
class ConnectionTest : public ::testing::Test {
 protected:
  // The counters differ between interfaces so that a reply given to the wrong call shows: rx_bytes
  // is 1 for vnet0, 10 for vnet1 and 0 for vnet2. The -1 in vnet1 checks that counters stay
  // signed.
  void SetUp() override {
    daemon_.SetDomains({
        MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {1, 2, 3, 4, 5, 6, 7, 8}}}),
        MakeDomain("vm2", {{"vnet1", "52:54:00:00:00:02", {10, 20, 30, 40, 50, 60, 70, -1}},
                           {"vnet2", "52:54:00:00:00:03", {}}}),
        MakeDomain("vm3", {}),
    });
    Open();
  }

  // Drops the old connection before making the new one, so a test can go on after its stream was
  // lost. The ConnectOpen here takes serial 1 of the new connection.
  void Open(ConnectionOptions options = {}) {
    conn_.reset();
    conn_ = std::make_unique<Connection>(daemon_.ConnectPair(), options);
    ASSERT_FALSE(conn_->ConnectOpen("qemu:///system", 0));
  }

  // Looks the domain up with a list call of its own, which uses up a serial and adds to the
  // daemon's count of list calls. An unknown name is recorded as a failure and yields a default
  // Domain.
  Domain Dom(const std::string& name) {
    auto doms = conn_->ConnectListAllDomains(1, 0);
    EXPECT_TRUE(doms.ok()) << doms.error().message();
    for (const auto& d : doms.value()) {
      if (d.name == name) return d;
    }
    ADD_FAILURE() << "no domain " << name;
    return {};
  }

  // Must stay before conn_: members are destroyed in reverse order, so the connection goes while
  // its daemon is still there.
  FakeDaemon daemon_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, CarriesEveryProcedure) {
  auto auth = conn_->AuthList();
  ASSERT_TRUE(auth.ok()) << auth.error().message();
  EXPECT_EQ(auth.value(), std::vector<int32_t>{kAuthNone});
  EXPECT_FALSE(conn_->AuthPolkit());

  auto doms = conn_->ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok());
  ASSERT_EQ(doms->size(), 3u);
  EXPECT_EQ((*doms)[1].name, "vm2");
  EXPECT_EQ((*doms)[1].id, 1);

  auto xml = conn_->DomainGetXMLDesc((*doms)[1], 0);
  ASSERT_TRUE(xml.ok());
  // The expected text is built with zero counters although vnet1 has others, since the description
  // does not depend on them.
  EXPECT_EQ(xml.value(), testing::DomainXML("vm2", {{"vnet1", "52:54:00:00:00:02", {}},
                                                    {"vnet2", "52:54:00:00:00:03", {}}}));

  auto stats = conn_->DomainInterfaceStats((*doms)[1], "vnet1");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.value(), (InterfaceStats{10, 20, 30, 40, 50, 60, 70, -1}));

  // The arguments went out as given.
  auto open = daemon_.CallsTo(kProcConnectOpen);
  // The one ConnectOpen is the call the fixture made in SetUp.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].name, std::optional<std::string>("qemu:///system"));
  EXPECT_EQ(open[0].flags, 0u);
  auto list = daemon_.CallsTo(kProcConnectListAllDomains);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].needResults, 1);
  auto st = daemon_.CallsTo(kProcDomainInterfaceStats);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].path, "vnet1");
  EXPECT_EQ(st[0].domain->uuid, (*doms)[1].uuid);
}

TEST_F(ConnectionTest, SendsConnectOpenExactlyAsTheProtocolSays) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[1]);
  Connection conn{UniqueFd(sv[0])};
  // ConnectOpen blocks until its reply comes, and this thread plays the daemon that sends it, so
  // the call has to run on another thread.
  auto done = std::async(std::launch::async, [&] { return conn.ConnectOpen("qemu:///system", 0); });
  // The size follows from the arguments: 28 bytes of length word and header, 4 for the flag that a
  // name is present, 4 for its length, 16 for its 14 characters padded to a multiple of four, and
  // 4 for the flags, 56 together.
  uint8_t buf[56];
  size_t got = 0;
  // A stream read may return part of a packet, so reading goes on until the whole call is in. A
  // read of 0 or less fails the test instead of looping for ever.
  while (got < sizeof buf) {
    ssize_t n = ::read(peer.get(), buf + got, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const uint8_t want[56] = {0, 0, 0, 0x38, 0x20, 0, 0x80, 0x86, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                            0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 14, 'q', 'e', 'm', 'u',
                            ':', '/', '/', '/', 's', 'y', 's', 't', 'e', 'm', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  // The reply must carry serial 1, that of the first call on this connection, or the waiting call
  // would not be matched.
  auto reply = testing::ReplyPacket(kProcConnectOpen, 1);
  ASSERT_EQ(::write(peer.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_FALSE(done.get());
}

TEST_F(ConnectionTest, ErrorRepliesBecomeErrors) {
  struct Case {
    const char* name;
    Reply reply;
    bool wantError;
    std::string wantText;
  };
  // Reply::Error takes the code, the message and the error domain, as the last case's text shows.
  // Code 39 with domain 7 is the case where the client puts its own text in place of the daemon's.
  // A missing message is replaced by one that names code and domain, so the error is not blank.
  const Case cases[] = {
      {"daemon message exactly", Reply::Error(8, "invalid argument: 'vnet9' is not a known interface", 20), true,
       "invalid argument: 'vnet9' is not a known interface"},
      {"blanks and newlines kept", Reply::Error(1, "  two\nlines  "), true, "  two\nlines  "},
      {"code 0 is success", Reply::Error(0, "all is well"), false, ""},
      {"unknown procedure", Reply::Error(39, "unknown procedure: 65", 7), true, "unsupported procedure requested"},
      {"no message", Reply::Error(1, std::nullopt, 7), true, "error reply without a message (code 1, domain 7)"},
  };
  for (const auto& c : cases) {
    daemon_.Handle(kProcDomainInterfaceStats, [&](const testing::Call&) { return c.reply; });
    auto stats = conn_->DomainInterfaceStats(Dom("vm1"), "vnet0");
    EXPECT_EQ(!stats.ok(), c.wantError) << c.name;
    // error() is read on success too, where its message is empty. That is why the code 0 case
    // wants an empty text.
    EXPECT_EQ(stats.error().message(), c.wantText) << c.name;
    if (stats.ok()) {
      EXPECT_EQ(stats->rx_bytes, 0) << c.name;  // nothing decoded from an error body
    }
    // An error reply ends the call but not the stream. The loop depends on this, since all cases
    // run over the one connection.
    EXPECT_FALSE(conn_->Lost()) << c.name;
  }
}

TEST_F(ConnectionTest, ErrorCodeZeroGivesEmptyResults) {
  // The fixture has already opened the connection, so these handlers affect just the calls below.
  // The error body must not be decoded as a result: each call yields an empty list or string.
  for (int32_t proc : {kProcAuthList, kProcConnectListAllDomains, kProcDomainGetXMLDesc}) {
    daemon_.Handle(proc, [](const testing::Call&) { return Reply::Error(0, "fine"); });
  }
  auto auth = conn_->AuthList();
  ASSERT_TRUE(auth.ok());
  EXPECT_TRUE(auth->empty());
  auto doms = conn_->ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok());
  EXPECT_TRUE(doms->empty());
  // A default Domain will do, because the handler answers without looking at the arguments.
  auto xml = conn_->DomainGetXMLDesc(Domain{}, 0);
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(xml.value(), "");
}

TEST_F(ConnectionTest, RepliesOutOfOrderReachTheirCalls) {
  const Domain vm1 = Dom("vm1");
  const Domain vm2 = Dom("vm2");
  // Hang records the call but sends nothing, so both calls stay outstanding until the test writes
  // the replies itself.
  daemon_.Handle(kProcDomainGetXMLDesc, [](const testing::Call&) { return Reply::Hang(); });
  auto first = std::async(std::launch::async, [&] { return conn_->DomainGetXMLDesc(vm1, 0); });
  // The second call starts only after the daemon has the first. This fixes the order of the
  // records: calls[0] is for vm1 and calls[1] for vm2.
  ASSERT_TRUE(daemon_.WaitForCalls(kProcDomainGetXMLDesc, 1));
  auto second = std::async(std::launch::async, [&] { return conn_->DomainGetXMLDesc(vm2, 0); });
  ASSERT_TRUE(daemon_.WaitForCalls(kProcDomainGetXMLDesc, 2));

  auto calls = daemon_.CallsTo(kProcDomainGetXMLDesc);
  // The later call is answered first, with an event and a ping in between.
  daemon_.SendToAll(Concat({testing::ReplyPacket(kProcDomainGetXMLDesc, calls[1].serial,
                                                 testing::EncodeGetXMLDescRet("<domain>two</domain>")),
                            testing::KeepalivePing(),
                            testing::ReplyPacket(kProcDomainGetXMLDesc, calls[0].serial,
                                                 testing::EncodeGetXMLDescRet("<domain>one</domain>"))}));
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one.value(), "<domain>one</domain>");
  EXPECT_EQ(two.value(), "<domain>two</domain>");
}

// Calls sent ahead: each Wait gets its own call's reply whatever order the
// daemon answers in; a call given up (its Pending dropped) before its reply
// comes finds its reply dropped; the texts are those of the blocking calls.
TEST_F(ConnectionTest, CallsSentAhead) {
  const Domain vm1 = Dom("vm1");
  const Domain vm2 = Dom("vm2");
  struct Case {
    const char* label;
    std::function<Reply(const testing::Call&)> stats;  // how the daemon answers the counters
  };
  const Case cases[] = {
      {"in order", [&](const testing::Call& c) { return daemon_.ModelReply(c); }},
      {"reversed",
       [&](const testing::Call& c) {
         // The first two wait for the ones after them: replies come 3, 2, 1.
         return daemon_.ModelReply(c).Behind(c.path == "vnet0" ? 2 : c.path == "vnet1" ? 1 : 0);
       }},
      {"events between", [&](const testing::Call& c) { return daemon_.ModelReply(c).Before(testing::KeepalivePing()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_.Handle(kProcDomainInterfaceStats, c.stats);
    auto a = conn_->StartDomainInterfaceStats(vm1, "vnet0");
    auto b = conn_->StartDomainInterfaceStats(vm2, "vnet1");
    // A call of another procedure sits among the counter calls, so replies have to reach the right
    // decoder as well as the right caller.
    auto x = conn_->StartDomainGetXMLDesc(vm2, 0);
    auto d = conn_->StartDomainInterfaceStats(vm2, "vnet2");
    ASSERT_TRUE(a.Valid());
    // The waits follow the order of starting, not of arrival. In the reversed case the replies to
    // later calls are read while this one waits, and are kept until their own Wait.
    auto ra = a.Wait();
    EXPECT_FALSE(a.Valid());
    auto rb = b.Wait();
    auto rx = x.Wait();
    auto rd = d.Wait();
    ASSERT_TRUE(ra.ok() && rb.ok() && rx.ok() && rd.ok());
    // The three counter calls expect 1, 10 and 0, so any exchange of their replies shows.
    EXPECT_EQ(ra->rx_bytes, 1);
    EXPECT_EQ(rb->rx_bytes, 10);
    EXPECT_EQ(rd->rx_bytes, 0);
    EXPECT_NE(rx->find("<name>vm2</name>"), std::string::npos);
    EXPECT_FALSE(conn_->Lost());
  }

  // Given up before its (delayed) reply came: the reply is dropped, and the
  // calls after it get their own.
  daemon_.Handle(kProcDomainInterfaceStats, [&](const testing::Call& c) {
    // Only the reply for vnet0 is held back, until one more reply has gone out. The answer for
    // vnet1 thus overtakes it.
    return c.path == "vnet0" ? daemon_.ModelReply(c).Behind(1) : daemon_.ModelReply(c);
  });
  {
    // Never waited for: its destructor at the end of the block gives the call up.
    auto dropped = conn_->StartDomainInterfaceStats(vm1, "vnet0");
    auto kept = conn_->StartDomainInterfaceStats(vm2, "vnet1");
    auto r = kept.Wait();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->rx_bytes, 10);
  }
  daemon_.Handle(kProcDomainInterfaceStats, [&](const testing::Call& c) { return daemon_.ModelReply(c); });
  // Uses the same stream after the abandoned call. Reading 10 rather than vm1's 1 shows that the
  // leftover reply was not taken for this one.
  auto next = conn_->DomainInterfaceStats(vm2, "vnet1");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->rx_bytes, 10);

  // The texts of the blocking calls.
  auto past = conn_->StartDomainGetXMLDesc(vm1, 0, std::chrono::steady_clock::now());
  // The deadline was the current time, so it had passed when the call was checked. Starting such a
  // call reports nothing; the error is kept in the Pending until Wait.
  EXPECT_EQ(past.Wait().error().message(), "DOMAIN_GET_XML_DESC not sent: the deadline has passed");
  daemon_.Handle(kProcDomainGetXMLDesc, [](const testing::Call&) { return Reply::Hang(); });
  // 30 ms is far below the default call limit of 30 s, so the caller's deadline ends the call and
  // gives its own text. The test compares just the beginning, because the elapsed time at the end
  // varies.
  auto late = conn_->StartDomainGetXMLDesc(vm1, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  EXPECT_THAT(late.Wait().error().message(),
              ::testing::StartsWith("no reply to DOMAIN_GET_XML_DESC by the deadline, after "));
  daemon_.DropClients();
  // Between calls the background reader notices the loss, and only after a short idle time, so the
  // test polls for it. Without this wait the next call could fail with the interrupted text
  // instead.
  ASSERT_TRUE(Eventually([&] { return conn_->Lost(); }));
  EXPECT_EQ(conn_->StartDomainInterfaceStats(vm1, "vnet0").Wait().error().message(), "invalid argument");
}

TEST_F(ConnectionTest, UnsolicitedPacketsAreIgnored) {
  // One run of packets that are no reply to any call. The stream packet names a procedure the
  // client does use, so it has to be ruled out by its type and not by its procedure.
  std::vector<uint8_t> stream = Concat({
      testing::KeepalivePing(),
      testing::EventPacket(207, {0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef}),  // a lifecycle event with some payload
      // Stream data and a call from the far side are not ours either.
      testing::Packet(Header{kRemoteProgram, 1, kProcDomainGetXMLDesc, kTypeStream, 9, kStatusContinue},
                      {1, 2, 3, 4}),
      testing::Packet(Header{kKeepaliveProgram, 1, kKeepalivePong, kTypeMessage, 0, kStatusOk}),
  });
  daemon_.Handle(kProcDomainInterfaceStats, [&](const testing::Call& c) {
    // Puts the run directly in front of the reply, so the thread waiting for its counters has to
    // read through it.
    return daemon_.ModelReply(c).Before(stream);
  });
  auto stats = conn_->DomainInterfaceStats(Dom("vm1"), "vnet0");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // The last of the eight counters is checked: it comes out as 8 only if the reply was decoded
  // from the right offset to its end.
  EXPECT_EQ(stats->tx_drop, 8);
  daemon_.SendToAll(stream);  // between calls too
  EXPECT_TRUE(conn_->DomainGetXMLDesc(Dom("vm3"), 0).ok());
  EXPECT_FALSE(conn_->Lost());
}

TEST_F(ConnectionTest, IdleConnectionKeepsReadingEvents) {
  // More than a socket buffer holds: the send completes only if the client
  // reads while no call is being made.
  std::vector<uint8_t> flood;
  // A packet is at least the 28 bytes of its header, so 40000 of them come to 1,120,000 bytes or
  // more.
  for (int i = 0; i < 40000; ++i) {
    auto ping = testing::KeepalivePing();
    flood.insert(flood.end(), ping.begin(), ping.end());
  }
  daemon_.SendToAll(flood);
  // This reply comes behind the flood in the stream, so it arrives only if the packets before it
  // were split correctly.
  EXPECT_TRUE(conn_->AuthList().ok());
  EXPECT_FALSE(conn_->Lost());
}

TEST_F(ConnectionTest, ConnectionDroppedMidCall) {
  // Drop closes the connection in place of a reply. Only this procedure is changed, so the list
  // call inside Dom below is still answered.
  daemon_.Handle(kProcDomainGetXMLDesc, [](const testing::Call&) { return Reply::Drop(); });
  auto xml = conn_->DomainGetXMLDesc(Dom("vm1"), 0);
  EXPECT_EQ(xml.error().message(), kInterrupted);
  EXPECT_TRUE(conn_->Lost());
  // Every later call fails at once.
  EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(), "invalid argument");
  EXPECT_EQ(conn_->AuthPolkit().message(), "invalid argument");
  // The daemon never saw the call: on a lost connection it fails in the client, before anything is
  // sent.
  EXPECT_EQ(daemon_.CallCount(kProcAuthPolkit), 0);
}

TEST_F(ConnectionTest, ConnectionDroppedRightAfterACall) {
  // The stream is gone before the background reader has taken it back: the
  // next call fails all the same, and so does every call after it.
  EXPECT_TRUE(conn_->AuthList().ok());
  daemon_.DropClients();
  auto doms = conn_->ConnectListAllDomains(1, 0);
  // Both texts are right here. The loss may be noticed before the call goes out, or while it
  // already waits for its reply.
  EXPECT_THAT(doms.error().message(), ::testing::AnyOf("invalid argument", kInterrupted));
  // The call before has marked the connection lost, whichever way it failed, so now the text is
  // fixed.
  EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(), "invalid argument");
}

TEST_F(ConnectionTest, ConnectionDroppedBeforeCall) {
  daemon_.DropClients();
  ASSERT_TRUE(Eventually([&] { return conn_->Lost(); }));
  EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(), "invalid argument");
  // The empty Domain does not matter, as the call fails before the daemon could look it up.
  EXPECT_EQ(conn_->DomainInterfaceStats(Domain{}, "vnet0").error().message(), "invalid argument");
}

TEST(FakeDaemonTest, StopsWhileAClientWaits) {
  // Held in an optional so that the test can destroy the daemon at a chosen moment while the
  // Connection lives on.
  std::optional<FakeDaemon> daemon(std::in_place);
  daemon->Handle(kProcDomainGetXMLDesc, [](const testing::Call&) { return Reply::Hang(); });
  Connection conn(daemon->ConnectPair());
  auto xml = std::async(std::launch::async, [&] { return conn.DomainGetXMLDesc(Domain{}, 0); });
  // Makes sure the call has reached the daemon before the daemon goes. Otherwise the call might
  // find the stream already closed and fail with the other text.
  ASSERT_TRUE(daemon->WaitForCalls(kProcDomainGetXMLDesc, 1));
  // The daemon shuts down with a client connected and a reply hanging; the
  // waiting call is released.
  daemon.reset();
  EXPECT_EQ(xml.get().error().message(), kInterrupted);
  EXPECT_TRUE(conn.Lost());
}

TEST(FakeDaemonTest, StopsDuringADelayedReply) {
  std::optional<FakeDaemon> daemon(std::in_place);
  // With a delay of an hour, the test can finish only if destroying the daemon cuts the delay
  // short.
  daemon->Handle(kProcAuthList, [](const testing::Call&) { return Reply::Ok().After(std::chrono::hours(1)); });
  Connection conn(daemon->ConnectPair());
  auto auth = std::async(std::launch::async, [&] { return conn.AuthList(); });
  ASSERT_TRUE(daemon->WaitForCalls(kProcAuthList, 1));
  daemon.reset();
  EXPECT_EQ(auth.get().error().message(), kInterrupted);
}

// Keeps the fake honest: the texts for an unknown interface, an unknown uuid and a second open are
// the same ones the integration test expects from a real daemon. If one side changes, change the
// other too.
TEST(FakeDaemonTest, ModelActsLikeADaemon) {
  FakeDaemon daemon;
  daemon.SetDomains({MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  Connection conn(daemon.ConnectPair());
  EXPECT_EQ(conn.ConnectListAllDomains(1, 0).error().message(), "internal error: hypervisor connection not open");
  // An open without a name is refused and leaves the session closed, which is why the open that
  // follows still succeeds.
  EXPECT_EQ(conn.ConnectOpen(std::nullopt, 0).message(), "internal error: connection not open");
  EXPECT_FALSE(conn.ConnectOpen("test:///default", 0));
  EXPECT_EQ(conn.ConnectOpen("test:///default", 0).message(), "internal error: connection already open");
  auto doms = conn.ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok());
  EXPECT_EQ(conn.DomainInterfaceStats((*doms)[0], "vnet9").error().message(),
            "invalid argument: 'vnet9' is not a known interface");
  Domain stranger = (*doms)[0];
  // The name still matches a domain, so the error shows that the model looks up by uuid, as the
  // real daemon does.
  stranger.uuid = {};
  EXPECT_EQ(conn.DomainGetXMLDesc(stranger, 0).error().message(),
            "Domain not found: no domain with matching uuid '00000000-0000-0000-0000-000000000000' (vm1)");
  // With needResults 0 the list comes back empty, although the model has a domain.
  EXPECT_TRUE(conn.ConnectListAllDomains(0, 0)->empty());
}

TEST_F(ConnectionTest, FailedWriteMarksConnectionLost) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The peer stays open for the whole test, so the reading side sees no end of stream. The loss
  // can then be noticed only through the failed write.
  UniqueFd peer(sv[1]);
  ASSERT_EQ(::shutdown(sv[0], SHUT_WR), 0);  // our sending side is closed; the reader still waits
  Connection conn{UniqueFd(sv[0])};
  auto auth = conn.AuthList();
  EXPECT_EQ(auth.error().message(), "invalid argument");  // the stream was gone before the call
  EXPECT_TRUE(conn.Lost());
  EXPECT_EQ(conn.AuthList().error().message(), "invalid argument");
}

// Calls started in a Batch leave in one write when it ends, and reach their
// replies as any others; a failed write fails each of them with its error.
TEST_F(ConnectionTest, BatchedCallsLeaveTogether) {
  const Domain vm2 = Dom("vm2");
  // Declared outside the block because they must outlive the Batch: the calls may be waited for
  // only once it has ended. Until assigned they hold no call.
  Pending<InterfaceStats> a, b;
  {
    Connection::Batch batch(*conn_);
    a = conn_->StartDomainInterfaceStats(vm2, "vnet1");
    b = conn_->StartDomainInterfaceStats(vm2, "vnet2");
    // The calls are merely queued at this point, and the daemon counts a call when it receives it.
    EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 0) << "nothing leaves before the batch ends";
  }
  auto ra = a.Wait();
  auto rb = b.Wait();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->rx_bytes, 10);
  EXPECT_EQ(rb->rx_bytes, 0);
  // No need to wait for the count: both replies are in, so the daemon must have received both
  // calls.
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 2);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[1]);
  // The second half repeats the batch on a stream that cannot be written. One failed write has to
  // reach both calls, though their results are of different types.
  ASSERT_EQ(::shutdown(sv[0], SHUT_WR), 0);
  Connection conn{UniqueFd(sv[0])};
  Pending<std::string> x;
  Pending<InterfaceStats> y;
  {
    Connection::Batch batch(conn);
    x = conn.StartDomainGetXMLDesc(vm2, 0);
    y = conn.StartDomainInterfaceStats(vm2, "vnet1");
  }
  EXPECT_EQ(x.Wait().error().message(), "invalid argument");
  EXPECT_EQ(y.Wait().error().message(), "invalid argument");
  EXPECT_TRUE(conn.Lost());
}

TEST_F(ConnectionTest, HangingDaemonTimesOutAndLateReplyIsDropped) {
  // The single value sets callTimeout, the first field, and closeTimeout keeps its default. This
  // replaces the connection made in SetUp, and the list call below has to be answered within the
  // 50 ms as well.
  Open(ConnectionOptions{std::chrono::milliseconds(50)});
  const Domain vm1 = Dom("vm1");
  daemon_.Handle(kProcDomainGetXMLDesc, [](const testing::Call&) { return Reply::Hang(); });
  auto xml = conn_->DomainGetXMLDesc(vm1, 0);
  // No deadline was passed, so the connection's own limit ends the call. The text says "within"
  // and gives the configured limit, not the time measured.
  EXPECT_EQ(xml.error().message(), "no reply to DOMAIN_GET_XML_DESC within 50ms");
  EXPECT_FALSE(conn_->Lost());

  // The late reply arrives; nobody waits for it. The next call still gets its own answer.
  auto late = daemon_.CallsTo(kProcDomainGetXMLDesc);
  ASSERT_EQ(late.size(), 1u);
  // Sent before the next call is made, so it lies ahead of that call's answer in the stream. It
  // carries the serial of the call that gave up.
  daemon_.SendToAll(testing::ReplyPacket(kProcDomainGetXMLDesc, late[0].serial,
                                         testing::EncodeGetXMLDescRet("<domain>late</domain>")));
  daemon_.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& c) { return daemon_.ModelReply(c); });
  auto again = conn_->DomainGetXMLDesc(vm1, 0);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Both replies are for the same procedure, so only the serial tells them apart. Finding vm1 here
  // and not the late text shows that it was used.
  EXPECT_NE(again->find("<name>vm1</name>"), std::string::npos);
  EXPECT_FALSE(conn_->Lost());
}

// A caller's deadline ends the call before the call limit, with a text of
// its own; a deadline already past sends nothing. Either way the connection
// stays usable, and a late reply is dropped by its serial.
TEST_F(ConnectionTest, CallerDeadlineEndsTheCallAndLateReplyIsDropped) {
  const Domain vm1 = Dom("vm1");
  daemon_.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& c) {
    // With a deadline of 50 ms the caller gives up about 250 ms before this reply is sent, so the
    // reply surely comes late.
    return daemon_.ModelReply(c).After(std::chrono::milliseconds(300));
  });
  const auto start = std::chrono::steady_clock::now();
  auto xml = conn_->DomainGetXMLDesc(vm1, 0, start + std::chrono::milliseconds(50));
  ASSERT_FALSE(xml.ok());
  EXPECT_THAT(xml.error().message(), ::testing::StartsWith("no reply to DOMAIN_GET_XML_DESC by the deadline, after "));
  // A missed deadline has its own kind of error, both for a call that was sent and for one that
  // was not, so a caller can tell it from a lost stream without reading the text.
  EXPECT_EQ(xml.error().kind(), errors::Kind::kTimeout);

  auto past = conn_->DomainInterfaceStats(vm1, "vnet0", std::chrono::steady_clock::now());
  EXPECT_EQ(past.error().message(), "DOMAIN_INTERFACE_STATS not sent: the deadline has passed");
  EXPECT_EQ(past.error().kind(), errors::Kind::kTimeout);
  // The list call for Dom is of another procedure, so a count of 0 proves that the expired call
  // did not go out.
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 0);

  // The next call waits behind the late reply, which reaches nobody.
  daemon_.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& c) { return daemon_.ModelReply(c); });
  auto stats = conn_->DomainInterfaceStats(vm1, "vnet0");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->rx_bytes, 1);
  // A deadline that is far enough away changes nothing about the result.
  auto again = conn_->DomainGetXMLDesc(vm1, 0, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->find("<name>vm1</name>"), std::string::npos);
  EXPECT_FALSE(conn_->Lost());
}

// Close says goodbye with CONNECT_CLOSE and then no call goes out; a daemon
// that does not acknowledge is waited for only closeTimeout.
TEST_F(ConnectionTest, CloseSaysGoodbyeOnce) {
  struct Case {
    const char* name;
    bool acknowledge;
    std::string error;
  };
  for (const Case& c : {Case{"acknowledged", true, ""},
                        Case{"silent", false, "no reply to CONNECT_CLOSE by the deadline, after "}}) {
    SCOPED_TRACE(c.name);
    // Each case has a daemon of its own, so the call counts checked below start at zero.
    FakeDaemon daemon;
    if (!c.acknowledge) daemon.Handle(kProcConnectClose, [](const testing::Call&) { return Reply::Hang(); });
    // Only closeTimeout is shortened; callTimeout stays at 30 s. The silent case therefore ends
    // after about 100 ms, and its text is that of a deadline, not of the call limit.
    Connection conn(daemon.ConnectPair(), ConnectionOptions{.closeTimeout = std::chrono::milliseconds(100)});
    ASSERT_FALSE(conn.ConnectOpen("qemu:///system", kConnectReadOnly));
    auto err = conn.Close();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
    }
    // Holds in the silent case too: the stream is shut whether or not the daemon acknowledged.
    EXPECT_TRUE(conn.Lost());
    EXPECT_EQ(conn.ConnectListAllDomains(1, 0).error().message(), "invalid argument");
    EXPECT_FALSE(conn.Close()) << "a second Close does nothing";
    // Close ran twice but one goodbye arrived. The list call after it was not sent either, as the
    // next count shows.
    EXPECT_EQ(daemon.CallCount(kProcConnectClose), 1);
    EXPECT_EQ(daemon.CallCount(kProcConnectListAllDomains), 0);
  }
}

TEST_F(ConnectionTest, ConcurrentCallersGetTheirOwnReplies) {
  const Domain vm1 = Dom("vm1");
  const Domain vm2 = Dom("vm2");
  std::vector<std::future<bool>> workers;
  // Four threads of 50 calls make 200 calls on the one stream, with no order between the threads.
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads with an even t begin with vm1, those with an odd t with vm2, and each
        // alternates. Calls for both domains are thus mixed, and a reply handed to the wrong
        // thread shows as 10 instead of 1 or the reverse.
        const bool first = (i + t) % 2 == 0;
        auto s = conn_->DomainInterfaceStats(first ? vm1 : vm2, first ? "vnet0" : "vnet1");
        if (!s.ok() || s->rx_bytes != (first ? 1 : 10)) return false;
      }
      return true;
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
}

// A malformed reply fails the waiting call with a clear error and marks the
// connection lost; nothing crashes and nothing large is allocated.
TEST_F(ConnectionTest, MalformedRepliesAreErrors) {
  struct Case {
    const char* name;
    // Takes the serial of the waiting call, because a packet must carry it to be matched with that
    // call. The length word cases ignore it, as they fail before any header is read.
    std::function<std::vector<uint8_t>(uint32_t serial)> bytes;  // what the daemon sends instead of the reply
    std::string wantError;
  };
  // The defaults describe a correct reply header. A case overrides the one field it wants wrong,
  // so the error can come from that field alone.
  auto header = [](uint32_t serial, int32_t proc = kProcDomainGetXMLDesc, uint32_t prog = kRemoteProgram,
                   uint32_t vers = 1, int32_t type = kTypeReply, int32_t status = kStatusOk) {
    return Header{prog, vers, proc, type, serial, status};
  };
  // For the cases whose header is right and whose body is broken. With kStatusError the body is
  // read as an error and not as a result.
  auto reply = [&](uint32_t serial, std::vector<uint8_t> payload, int32_t status = kStatusOk) {
    return testing::Packet(header(serial, kProcDomainGetXMLDesc, kRemoteProgram, 1, kTypeReply, status), payload);
  };
  const std::string m = "malformed reply from daemon: ";
  // Most limits are tried one step outside: 27 against a minimum of 28, 0x02000005 or 33554437
  // against 33554436, 4194305 against 4194304. The string of 1000 has one word behind its length,
  // hence "4 left". The string over the limit has nothing behind it, yet the text names the limit,
  // so that check comes before the one for the bytes left.
  const Case cases[] = {
      {"length word zero", [](uint32_t) { return Word(0); }, m + "packet length 0 is below the header size 28"},
      {"length word below header", [](uint32_t) { return Concat({Word(27), std::vector<uint8_t>(23, 0)}); },
       m + "packet length 27 is below the header size 28"},
      {"length word over maximum", [](uint32_t) { return Word(0x02000005); },
       m + "packet length 33554437 exceeds the maximum 33554436"},
      {"length word all ones", [](uint32_t) { return Word(0xffffffff); },
       m + "packet length 4294967295 exceeds the maximum 33554436"},
      {"wrong program",
       [&](uint32_t s) { return testing::Packet(header(s, kProcDomainGetXMLDesc, 0x20008087), Word(0)); },
       m + "reply for program 0x20008087 version 1, want 0x20008086 version 1"},
      {"wrong version",
       [&](uint32_t s) { return testing::Packet(header(s, kProcDomainGetXMLDesc, kRemoteProgram, 2), Word(0)); },
       m + "reply for program 0x20008086 version 2, want 0x20008086 version 1"},
      {"wrong procedure", [&](uint32_t s) { return testing::Packet(header(s, kProcAuthList), Word(0)); },
       m + "reply to serial 3 is for AUTH_LIST, want DOMAIN_GET_XML_DESC"},
      {"unknown status",
       [&](uint32_t s) {
         return testing::Packet(header(s, kProcDomainGetXMLDesc, kRemoteProgram, 1, kTypeReply, 7), Word(0));
       },
       m + "reply with unknown status 7"},
      {"reply with descriptors",
       [&](uint32_t s) {
         return testing::Packet(header(s, kProcDomainGetXMLDesc, kRemoteProgram, 1, kTypeReplyWithFds), Word(0));
       },
       m + "unexpected reply with file descriptors to serial 3"},
      {"empty payload", [&](uint32_t s) { return reply(s, {}); },
       m + "DOMAIN_GET_XML_DESC reply: truncated integer: need 4 bytes, 0 left"},
      {"string longer than the packet", [&](uint32_t s) { return reply(s, Concat({Word(1000), Word(0)})); },
       m + "DOMAIN_GET_XML_DESC reply: truncated domain XML: need 1000 bytes, 4 left"},
      {"string over the protocol limit", [&](uint32_t s) { return reply(s, Word(4194305)); },
       m + "DOMAIN_GET_XML_DESC reply: domain XML length 4194305 exceeds maximum 4194304"},
      {"error body truncated", [&](uint32_t s) { return reply(s, Concat({Word(1), Word(7), Word(1)}), kStatusError); },
       m + "DOMAIN_GET_XML_DESC error reply: truncated integer: need 4 bytes, 0 left"},
      {"error message over limit",
       [&](uint32_t s) { return reply(s, Concat({Word(1), Word(7), Word(1), Word(4194305)}), kStatusError); },
       m + "DOMAIN_GET_XML_DESC error reply: error message length 4194305 exceeds maximum 4194304"},
      {"error body bad boolean", [&](uint32_t s) { return reply(s, Concat({Word(1), Word(7), Word(5)}), kStatusError); },
       m + "DOMAIN_GET_XML_DESC error reply: invalid boolean 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before has lost its connection, so each one opens anew. The serials start over as
    // well, and the call under test gets serial 3, the number written in the expected texts.
    Open();
    const Domain vm1 = Dom("vm1");  // open and list took serials 1 and 2
    daemon_.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& call) { return Reply::Raw(c.bytes(call.serial)); });
    auto xml = conn_->DomainGetXMLDesc(vm1, 0);
    EXPECT_EQ(xml.error().message(), c.wantError);
    // The call that meets the bad packet gets kProtocol with the details. Calls after it get the
    // plain kIO error of a lost connection, compared below by kind and text together.
    EXPECT_EQ(xml.error().kind(), errors::Kind::kProtocol);
    EXPECT_TRUE(conn_->Lost());
    EXPECT_EQ(conn_->DomainGetXMLDesc(vm1, 0).error(), errors::Error::New(errors::Kind::kIO, "invalid argument"));
    // The handler above refers to this round's case, so the model is put back before the next
    // round.
    daemon_.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& call) { return daemon_.ModelReply(call); });
  }
}

// The ret decoders of the other procedures check their limits too.
TEST_F(ConnectionTest, MalformedListsAreErrors) {
  const std::string m = "malformed reply from daemon: ";
  {
    // Every block opens a new connection, since the malformed reply in the one before has ended
    // it.
    Open();
    // The count alone is sent, one above the maximum of 20. It has to be refused before an element
    // is looked for, or the error would speak of missing bytes.
    daemon_.Handle(kProcAuthList, [](const testing::Call&) { return Reply::Ok(Word(21)); });
    EXPECT_EQ(conn_->AuthList().error().message(),
              m + "AUTH_LIST reply: auth type list count 21 exceeds maximum 20");
  }
  {
    Open();
    daemon_.Handle(kProcConnectListAllDomains, [](const testing::Call&) { return Reply::Ok(Word(16385)); });
    EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(),
              m + "CONNECT_LIST_ALL_DOMAINS reply: domain list count 16385 exceeds maximum 16384");
  }
  {
    Open();
    // The count 1000 is within the maximum of 16384, but 4 bytes cannot hold that many domains. It
    // is checked against the bytes left, so a small packet cannot make the client reserve room for
    // a long list.
    daemon_.Handle(kProcConnectListAllDomains, [](const testing::Call&) { return Reply::Ok(Concat({Word(1000), Word(0)})); });
    EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(),
              m + "CONNECT_LIST_ALL_DOMAINS reply: domain list count 1000 exceeds the 4 bytes left");
  }
  {
    Open();
    // One domain, but the trailing count is missing.
    auto ret = testing::EncodeListAllDomainsRet({Domain{"a", {}, 1}});
    // Cuts off the last word, the count after the list. The client does not return that count but
    // still requires it, so the reply is an error although its domain is complete.
    ret.resize(ret.size() - 4);
    daemon_.Handle(kProcConnectListAllDomains, [&](const testing::Call&) { return Reply::Ok(ret); });
    EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(),
              m + "CONNECT_LIST_ALL_DOMAINS reply: truncated integer: need 4 bytes, 0 left");
  }
  {
    Open();
    daemon_.Handle(kProcDomainInterfaceStats, [](const testing::Call&) {
      // Seven counters fill 56 bytes and decode well; the eighth finds nothing left.
      return Reply::Ok(std::vector<uint8_t>(7 * 8, 0));  // seven counters of eight
    });
    EXPECT_EQ(conn_->DomainInterfaceStats(Domain{}, "x").error().message(),
              m + "DOMAIN_INTERFACE_STATS reply: truncated hyper: need 8 bytes, 0 left");
  }
}

TEST_F(ConnectionTest, PacketCutShortByTheDaemonClosing) {
  // The length word promises 100 bytes; 40 come, then the stream ends.
  daemon_.Handle(kProcDomainGetXMLDesc, [](const testing::Call&) {
    // The length word and 36 more bytes make 40, so 60 of the promised 100 are missing when the
    // stream closes.
    return Reply::Drop().Before(Concat({Word(100), std::vector<uint8_t>(36, 0)}));
  });
  // The length itself was valid, so this counts as a lost stream and not as a malformed reply.
  EXPECT_EQ(conn_->DomainGetXMLDesc(Domain{}, 0).error().message(), kInterrupted);
  EXPECT_TRUE(conn_->Lost());
}

TEST_F(ConnectionTest, LargeDescriptionGrowsAndShrinksTheBuffer) {
  // 3 << 20 is 3,145,728 characters, large but still under the limit of 4194304 for a domain's
  // XML.
  std::string big = "<domain><name>big</name><description>" + std::string(3 << 20, 'x') +
                    "</description></domain>";
  daemon_.SetDomains({testing::MakeDomainWithXML("big", big, {})});
  auto xml = conn_->DomainGetXMLDesc(Dom("big"), 0);
  ASSERT_TRUE(xml.ok()) << xml.error().message();
  EXPECT_EQ(xml.value(), big);
  // An ordinary small reply must still be read correctly after the large one, on the same
  // connection.
  EXPECT_TRUE(conn_->ConnectListAllDomains(1, 0).ok());
}

TEST(DialUnixTest, NoSocketAtPath) {
  auto fd = DialUnix("/nonexistent/quorle/libvirt-sock", std::chrono::seconds(2));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "dial unix /nonexistent/quorle/libvirt-sock: connect: No such file or directory");
}

TEST(DialUnixTest, PathTooLong) {
  // At 205 characters the path is longer than the sun_path of a unix socket address, which holds
  // 108 bytes on Linux.
  std::string path = "/tmp/" + std::string(200, 'x');
  auto fd = DialUnix(path, std::chrono::seconds(2));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "dial unix " + path + ": connect: Invalid argument");
}

TEST(DialUnixTest, NotASocket) {
  // A writable array and not a string literal, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/quorle-dial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/file";
  UniqueFd f(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  // The result is kept and checked only after the file and directory are removed, so a failed
  // assertion leaves nothing behind.
  auto fd = DialUnix(path, std::chrono::seconds(2));
  ::unlink(path.c_str());
  ::rmdir(dir);
  ASSERT_FALSE(fd.ok());
  // Linux refuses a connect to a file that exists but is not a socket, so the text differs from
  // that of a missing path.
  EXPECT_EQ(fd.error().message(), "dial unix " + path + ": connect: Connection refused");
}

TEST(DialUnixTest, GivesUpWhenTheListenerNeverAccepts) {
  FakeDaemon placeholder;  // only for its temporary directory
  // A new name next to the daemon's own socket, so the bind below finds it free and the directory
  // exists.
  std::string path = placeholder.SocketPath() + "-full";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed first, so the copied path stays terminated. It must be shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The smallest backlog lets connects block after very few attempts.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the backlog; the listener never accepts.
  std::vector<UniqueFd> queued;
  errors::Error err;
  // How many connects the kernel queues before one blocks is not assumed: the loop dials until one
  // fails, eight times at most. The successful ones stay open in queued meanwhile.
  for (int i = 0; i < 8 && !err; ++i) {
    auto fd = DialUnix(path, std::chrono::milliseconds(50));
    if (fd.ok()) {
      queued.push_back(std::move(fd.value()));
    } else {
      err = fd.error();
    }
  }
  ::unlink(path.c_str());
  // Fails if all eight attempts connected, as then the timeout was never reached.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "dial unix " + path + ": connect: i/o timeout");
}

TEST(DialUnixTest, ConnectsToTheFakeDaemon) {
  FakeDaemon daemon;
  auto fd = DialUnix(daemon.SocketPath(), std::chrono::seconds(2));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // This stream came through the socket path and an accept, unlike the ready-made pairs that the
  // fixture uses.
  Connection conn(std::move(fd.value()));
  // The list of authentication types can be asked for before ConnectOpen, so this is enough to
  // show that the stream works.
  auto auth = conn.AuthList();
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(daemon.ConnectionCount(), 1);
}

}  // namespace
}  // namespace quorle::libvirtrpc
