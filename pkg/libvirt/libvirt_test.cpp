/*
 * Tests the reading of domain descriptions with parseDomain on plain strings, and the client
 * against a fake libvirt daemon reached through a unix socket. A client test sets the daemon's
 * domains and handlers, opens a client, runs one or more gathers, then checks the result or error
 * text and the calls the daemon recorded. A gather lists the domains, fetches each description and
 * asks for the counters of each named device, ending at the first failure. A client's first gather
 * goes one call at a time; later ones send calls ahead on the strength of the descriptions kept,
 * so the number of earlier gathers matters wherever calls are counted or ordered.
 */
#include "pkg/libvirt/libvirt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/rollfile/rollfile.h"
#include "pkg/logger/testing/capture.h"
#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"

namespace quorle::libvirt {

// How a test failure shows an interface's state (found by argument-dependent
// lookup, so outside the unnamed namespace).
void PrintTo(const NicState& s, std::ostream* os) {
  *os << "{" << s.Device << " " << s.Mac << ": rx_bytes " << s.RxBytes << ", rx_packets " << s.RxPackets
      << ", rx_errs " << s.RxErrs << ", rx_drop " << s.RxDrop << ", tx_bytes " << s.TxBytes << ", tx_packets "
      << s.TxPackets << ", tx_errs " << s.TxErrs << ", tx_drop " << s.TxDrop << "}";
}

namespace {

using libvirtrpc::InterfaceStats;
using libvirtrpc::kAuthNone;
using libvirtrpc::kAuthPolkit;
using libvirtrpc::kAuthSasl;
using libvirtrpc::kProcAuthList;
using libvirtrpc::kProcAuthPolkit;
using libvirtrpc::kProcConnectListAllDomains;
using libvirtrpc::kConnectReadOnly;
using libvirtrpc::kProcConnectClose;
using libvirtrpc::kProcConnectOpen;
using libvirtrpc::kProcDomainGetXMLDesc;
using libvirtrpc::kProcDomainInterfaceStats;
using libvirtrpc::testing::Call;
using libvirtrpc::testing::FakeDaemon;
using libvirtrpc::testing::FakeDomain;
using libvirtrpc::testing::FakeNic;
using libvirtrpc::testing::MakeDomain;
using libvirtrpc::testing::MakeDomainWithXML;
using libvirtrpc::testing::Reply;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Reading descriptions
// ---------------------------------------------------------------------------

struct ParseCase {
  const char* label;
  std::string xml;
  bool ok;
  std::string name;                                        // when ok
  std::vector<std::pair<std::string, std::string>> nics;   // (mac, dev) when ok
  std::string errorPart;                                   // when !ok: part of the error text
};

// Takes the length explicitly because a string built from a bare literal would end at the first
// NUL byte, and the NUL row below needs that byte inside the text.
std::string Str(const char* s, size_t n) { return std::string(s, n); }

// The table is a function-local static, so it is built on first use and the returned reference
// stays valid for the rest of the run.
const std::vector<ParseCase>& parseCases() {
  // Rows fill the fields in order: label, xml, ok, name, nics, errorPart. A failing row leaves
  // name and nics empty and Table does not compare them. An interface without mac or target still
  // yields an entry of two empty strings here; leaving it out is the gather's work, tested further
  // down.
  static const std::vector<ParseCase> cases = {
      {"full", "<domain type='kvm'><name>vm1</name><devices><interface type='bridge'><mac address='52:54:00:00:00:01'/>"
               "<target dev='vnet0'/></interface></devices></domain>",
       true, "vm1", {{"52:54:00:00:00:01", "vnet0"}}, ""},
      {"several interfaces in document order",
       "<domain><devices><interface><target dev='b'/><mac address='m1'/></interface><disk/>"
       "<interface><mac address='m2'/><target dev='a'/></interface></devices><name>n</name></domain>",
       true, "n", {{"m1", "b"}, {"m2", "a"}}, ""},
      {"name untrimmed, entities and CDATA kept", "<domain><name>  a&amp;b <![CDATA[<c>]]>\n</name></domain>", true,
       "  a&b <c>\n", {}, ""},
      {"name's own text only", "<domain><name>a<x>inner</x>b</name></domain>", true, "ab", {}, ""},
      {"nested name ignored", "<domain><metadata><name>inner</name></metadata><name>outer</name></domain>", true,
       "outer", {}, ""},
      {"nested name alone", "<domain><metadata><name>inner</name></metadata></domain>", true, "", {}, ""},
      {"interface outside devices ignored",
       "<domain><interface><target dev='x'/></interface><devices><hostdev><interface><target dev='y'/></interface>"
       "</hostdev></devices></domain>",
       true, "", {}, ""},
      {"mac and target deeper in the interface ignored",
       "<domain><devices><interface><driver><mac address='x'/><target dev='y'/></driver></interface></devices>"
       "</domain>",
       true, "", {{"", ""}}, ""},
      {"missing mac and target", "<domain><devices><interface type='network'/></devices></domain>", true, "",
       {{"", ""}}, ""},
      {"mac without address, target without dev",
       "<domain><devices><interface><mac/><target/></interface></devices></domain>", true, "", {{"", ""}}, ""},
      {"namespaced elements by local part",
       "<d:domain xmlns:d='urn:d' xmlns:e='urn:e'><d:name>n</d:name><e:devices><d:interface>"
       "<e:mac e:address='m'/><target dev='t'/></d:interface></e:devices></d:domain>",
       true, "n", {{"m", "t"}}, ""},
      {"default namespace", "<domain xmlns='urn:x'><name>n</name></domain>", true, "n", {}, ""},
      {"UTF-8 declared", "<?xml version='1.0' encoding='utf-8'?><domain><name>\xC3\xA9</name></domain>", true,
       "\xC3\xA9", {}, ""},
      {"trailing garbage after root ignored", "<domain><name>a</name></domain>garbage<<<\xFF&bad;<domain>", true, "a",
       {}, ""},
      {"second root ignored", "<domain><name>a</name></domain><domain><name>b</name></domain>", true, "a", {}, ""},
      {"empty root", "<domain/>", true, "", {}, ""},

      {"root not domain", "<node><name>a</name></node>", false, "", {}, "expected element type <domain> but have <node>"},
      {"root domain in a namespace ok, but other root not", "<x:node xmlns:x='urn:x'/>", false, "", {}, "<node>"},
      {"empty text", "", false, "", {}, "no element found"},
      {"whitespace only", "  \n", false, "", {}, "no element found"},
      {"unclosed root", "<domain><name>a</name>", false, "", {}, "no element found"},
      {"mismatched tag", "<domain><name>a</nam></domain>", false, "", {}, "mismatched tag"},
      {"unquoted attribute", "<domain><devices><interface><mac address=m/></interface></devices></domain>", false, "",
       {}, "not well-formed"},
      {"unbound prefix", "<domain><q:name>a</q:name></domain>", false, "", {}, "unbound prefix"},
      {"undefined entity", "<domain><name>&nope;</name></domain>", false, "", {}, "undefined entity"},
      {"invalid UTF-8 in text", "<domain><name>\xC3(</name></domain>", false, "", {}, "line 1"},
      {"invalid UTF-8 in attribute", "<domain><devices><interface><mac address='\xFF'/></interface></devices></domain>",
       false, "", {}, "line 1"},
      {"overlong UTF-8", "<domain><name>\xC0\xAF</name></domain>", false, "", {}, "line 1"},
      {"UTF-16 surrogate as UTF-8", "<domain><name>\xED\xA0\x80</name></domain>", false, "", {}, "line 1"},
      {"NUL byte", Str("<domain><name>a\0b</name></domain>", 30), false, "", {}, "line 1"},
      {"latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><domain><name>a</name></domain>", false, "",
       {}, "unsupported document encoding \"ISO-8859-1\""},
      {"UTF-16 declared", "<?xml version='1.0' encoding='UTF-16'?><domain/>", false, "", {},
       "unsupported document encoding"},
      {"entity bomb refused",
       "<?xml version='1.0'?><!DOCTYPE domain [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
       "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
       "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>]>"
       "<domain><name>&h;</name></domain>",
       false, "", {}, "entity declaration \"a\" refused"},
      {"external DTD entity not resolved", "<!DOCTYPE domain SYSTEM 'x.dtd'><domain><name>&ext;</name></domain>",
       false, "", {}, "undefined entity \"ext\""},
  };
  return cases;
}

// Runs every row through parseDomain. The ASSERT checks leave the whole test, so a row that
// succeeds or fails against expectation hides the rows after it, while a wrong field lets the loop
// go on.
TEST(ParseDomainTest, Table) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.label);
    auto d = parseDomain(c.xml);
    if (!c.ok) {
      ASSERT_FALSE(d);
      // Only a part is compared, so most rows stay independent of the exact position the parser
      // reports.
      EXPECT_THAT(d.error().message(), HasSubstr(c.errorPart));
      // A failed result holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    // Holds for the prefixed root as well: <d:domain> is reported by its local part, without the
    // prefix.
    EXPECT_EQ(d->XMLName, "domain");
    EXPECT_EQ(d->Name, c.name);
    std::vector<std::pair<std::string, std::string>> nics;
    // Flattened in the order found, so the comparison fails on a swapped order too. The second
    // row, whose target precedes its mac, must still give m1 with b and m2 with a.
    for (const Nic& n : d->Devices.Nic) nics.emplace_back(n.Mac.Address, n.Target.Dev);
    EXPECT_EQ(nics, c.nics);
  }
}

// Guards the parser's state across input pieces: the 3,145,728 filler bytes sit between the name
// and the only interface, so the device is found only if parsing carries on correctly to the end.
TEST(ParseDomainTest, LargeDescriptionReadInPieces) {
  // More than one piece of input for the parser, with the interface at the end.
  std::string xml = "<domain><name>big</name><metadata>" + std::string(3 << 20, 'x') +
                    "</metadata><devices><interface><target dev='vnet9'/></interface></devices></domain>";
  auto d = parseDomain(xml);
  ASSERT_TRUE(d) << d.error().message();
  // Must be an ASSERT, since the next check indexes the first entry.
  ASSERT_EQ(d->Devices.Nic.size(), 1u);
  EXPECT_EQ(d->Devices.Nic[0].Target.Dev, "vnet9");
}

// ---------------------------------------------------------------------------
// The client against the fake daemon
// ---------------------------------------------------------------------------

constexpr char kDriver[] = "qemu:///system";

// Gives the eight counters consecutive values, so that two swapped fields show up as a mismatch.
// Counters(10) runs from rx_bytes 10 to 17 in the last field; bases at least 8 apart, such as 10,
// 20 and 30, keep the values of different interfaces distinct.
InterfaceStats Counters(int64_t base) {
  return {base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7};
}

// The state the client should report for an interface the daemon serves
// with `c`.
NicState Nic(const std::string& device, const std::string& mac, const InterfaceStats& c) {
  // Filled by position, so this order has to follow the field order of NicState. From here on the
  // plain name Nic in this namespace means this function and hides the type that the parse test
  // above uses.
  return {device,     mac,        c.rx_bytes,   c.rx_packets, c.rx_errs,
          c.rx_drop,  c.tx_bytes, c.tx_packets, c.tx_errs,    c.tx_drop};
}

std::vector<std::string> DomainNames(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& c : calls) names.push_back(c.domain ? c.domain->name : "<none>");
  return names;
}

// Each test gets a fresh fixture and so a daemon with no recorded calls. Clients are locals of the
// test body, so they are destroyed, and send their goodbye, while daemon_ still exists. Table
// tests that count calls per row create a daemon per row instead.
class ClientTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure, so a caller has to check the pointer with ASSERT_TRUE
  // before using it. Tests that expect the opening to fail call NewClient directly, since this
  // helper would count that as a test failure.
  std::unique_ptr<Client> Open(ConnectionOptions options = {}) {
    auto c = NewClient(daemon_.SocketPath(), kDriver, options);
    // An ASSERT cannot be used here: it returns without a value, and this function has to return a
    // pointer.
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(c.value()) : nullptr;
  }

  // Three domains with one interface each.
  void ThreeDomains() {
    daemon_.SetDomains({
        MakeDomain("vm1", {{"vnet1", "52:54:00:00:00:01", Counters(10)}}),
        MakeDomain("vm2", {{"vnet2", "52:54:00:00:00:02", Counters(20)}}),
        MakeDomain("vm3", {{"vnet3", "52:54:00:00:00:03", Counters(30)}}),
    });
  }

  FakeDaemon daemon_;
};

// Pins the whole opening conversation: the authentication list first, then the open, and nothing
// else when no further authentication step is needed.
TEST_F(ClientTest, OpensTheDriverReadOnly) {
  auto client = Open();
  ASSERT_TRUE(client);
  auto calls = daemon_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].proc, kProcAuthList);
  EXPECT_EQ(calls[1].proc, kProcConnectOpen);
  // The name is optional in the recorded call, so its presence is established before it is
  // dereferenced.
  ASSERT_TRUE(calls[1].name.has_value());
  EXPECT_EQ(*calls[1].name, kDriver);
  // Compared as a whole value, so an additional flag fails the test just as a missing read-only
  // flag does.
  EXPECT_EQ(calls[1].flags, kConnectReadOnly);
}

// The client goes through the offered types in order and settles on the first one it can use. None
// needs no further call, polkit costs one call, and sasl is passed over. If nothing usable is
// left, the open is tried all the same and the daemon decides.
TEST_F(ClientTest, AuthenticationWalk) {
  struct Case {
    const char* label;
    // Order matters: none before polkit makes no polkit call, because the walk has already ended
    // at none.
    std::vector<int32_t> offered;
    bool polkitFails;
    int polkitCalls;
    std::string error;  // empty: the opening succeeds
  };
  const std::vector<Case> cases = {
      {"none", {kAuthNone}, false, 0, ""},
      {"polkit succeeds", {kAuthPolkit}, false, 1, ""},
      {"polkit fails", {kAuthPolkit}, true, 1,
       "connect libvirt socket failed,err:authentication failed: access denied by policy"},
      {"sasl then none", {kAuthSasl, kAuthNone}, false, 0, ""},
      {"sasl then polkit", {kAuthSasl, kAuthPolkit}, false, 1, ""},
      {"none before polkit", {kAuthNone, kAuthPolkit}, false, 0, ""},
      {"sasl only", {kAuthSasl}, false, 0, ""},
      {"empty list", {}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A daemon per row, so that the counts below start from zero. The offered types have to be set
    // before NewClient, because the opening itself asks for them.
    FakeDaemon daemon;
    daemon.SetAuthTypes(c.offered);
    if (c.polkitFails) {
      // Installed only for the refusal; in the other rows the fake daemon's own answer lets polkit
      // succeed.
      daemon.Handle(kProcAuthPolkit,
                    [](const Call&) { return Reply::Error(45, "authentication failed: access denied by policy"); });
    }
    auto client = NewClient(daemon.SocketPath(), kDriver, {});
    EXPECT_EQ(daemon.CallCount(kProcAuthList), 1);
    EXPECT_EQ(daemon.CallCount(kProcAuthPolkit), c.polkitCalls);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().message();
      EXPECT_EQ(daemon.CallCount(kProcConnectOpen), 1);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.error);
      EXPECT_EQ(client.error().kind(), errors::Kind::kAuthentication) << "a polkit refusal is told from other failures";
      // A refused polkit call ends the opening, so the driver is not asked for.
      EXPECT_EQ(daemon.CallCount(kProcConnectOpen), 0);
    }
  }
}

// Each failed opening says by its kind which step failed, so that start-up
// can name the fix: the socket, the authentication, or the driver.
TEST_F(ClientTest, OpeningFailures) {
  struct Case {
    const char* label;
    // The procedure whose answer is replaced by reply; the other steps of the opening get the fake
    // daemon's usual answers.
    int32_t proc;
    Reply reply;
    std::string error;
    errors::Kind kind;
    // Last and with a default, so that rows which are not about the offered types can leave it
    // out.
    std::vector<int32_t> offered = {kAuthNone};
  };
  // The texts share the prefix "connect libvirt socket failed" whatever the step, so the kind
  // carries the distinction. Neither the step nor the code decides it alone: an open answered with
  // code 39 is kAuthentication when the text is "authentication required", but kDriver when it is
  // "unknown procedure: 1", whose text is also replaced by "unsupported procedure requested".
  const std::vector<Case> cases = {
      {"auth list refused", kProcAuthList, Reply::Error(39, "authentication required"),
       "connect libvirt socket failed,err:authentication required", errors::Kind::kAuthentication},
      {"only sasl offered, open refused", kProcConnectOpen, Reply::Error(39, "authentication required"),
       "connect libvirt socket failed,err:authentication required", errors::Kind::kAuthentication, {kAuthSasl}},
      {"polkit agent missing", kProcAuthPolkit,
       Reply::Error(94, "authentication unavailable: no polkit agent available to authenticate action "
                        "'org.libvirt.unix.monitor'"),
       "connect libvirt socket failed,err:authentication unavailable: no polkit agent available to authenticate "
       "action 'org.libvirt.unix.monitor'",
       errors::Kind::kAuthentication, {kAuthPolkit}},
      {"unknown driver", kProcConnectOpen, Reply::Error(5, "no connection driver available for qemu:///system"),
       "connect libvirt socket failed,err:no connection driver available for qemu:///system", errors::Kind::kDriver},
      {"unknown procedure", kProcConnectOpen, Reply::Error(39, "unknown procedure: 1"),
       "connect libvirt socket failed,err:unsupported procedure requested", errors::Kind::kDriver},
      {"dropped", kProcConnectOpen, Reply::Drop(),
       "connect libvirt socket failed,err:procedure interrupted while awaiting response", errors::Kind::kDriver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon daemon;
    daemon.SetAuthTypes(c.offered);
    Reply reply = c.reply;
    // The reply is captured by value, so the handler owns its copy and can answer any number of
    // calls with it.
    daemon.Handle(c.proc, [reply](const Call&) { return reply; });
    auto client = NewClient(daemon.SocketPath(), kDriver, {});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.error);
    EXPECT_EQ(client.error().kind(), c.kind) << errors::KindName(client.error().kind());
  }
}

// Uses a name next to the live socket, so the directory exists and only the socket file is absent.
// The failure comes from connecting, before any call, and has a kind of its own, kNotFound, apart
// from authentication and driver failures.
TEST_F(ClientTest, NoSocketAtThePath) {
  const std::string missing = daemon_.SocketPath() + ".missing";
  auto client = NewClient(missing, kDriver, {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "connect libvirt socket failed,err:dial unix " + missing + ": connect: No such file or directory");
  EXPECT_EQ(client.error().kind(), errors::Kind::kNotFound) << errors::KindName(client.error().kind());
}

// The filter is applied by the daemon through the flags, so the client receives no stopped domains
// that it would have to sort out itself.
TEST_F(ClientTest, ListsOnlyRunningDomains) {
  auto client = Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetDomains());
  auto calls = daemon_.CallsTo(kProcConnectListAllDomains);
  ASSERT_EQ(calls.size(), 1u);
  // In the libvirt protocol this asks for the domains themselves; with 0 the daemon would return
  // just their number.
  EXPECT_EQ(calls[0].needResults, 1);
  EXPECT_EQ(calls[0].flags, 1u);  // active domains only
}

// A reference is the name, UUID and id the listing returned. Later calls have to carry all of it
// unchanged, since the daemon finds the domain by it.
TEST_F(ClientTest, GetDomainsKeepsTheReferencesInOrder) {
  ThreeDomains();
  auto client = Open();
  ASSERT_TRUE(client);
  auto domains = client->GetDomains();
  ASSERT_TRUE(domains) << domains.error().message();
  ASSERT_EQ(domains->size(), 3u);
  EXPECT_EQ((*domains)[0].name, "vm1");
  EXPECT_EQ((*domains)[2].name, "vm3");
  // The same reference goes back to the daemon unchanged.
  ASSERT_TRUE(client->GetDomainsInterfacesStates());
  // This gather is the client's first, so descriptions are fetched one after another in listing
  // order, and index 1 is vm2 on both sides.
  auto xmlCalls = daemon_.CallsTo(kProcDomainGetXMLDesc);
  ASSERT_EQ(xmlCalls.size(), 3u);
  EXPECT_EQ(xmlCalls[1].domain->uuid, (*domains)[1].uuid);
  EXPECT_EQ(xmlCalls[1].domain->id, (*domains)[1].id);
  EXPECT_EQ(xmlCalls[1].flags, 0u);
}

TEST_F(ClientTest, GathersEveryInterface) {
  // Counters are signed 64-bit values and must pass through without clamping or conversion.
  // INT64_MIN here and INT64_MAX for "db" would show a narrowing or a detour through an unsigned
  // or floating type.
  const InterfaceStats negative = {-1, -2, -3, -4, -5, -6, -7, INT64_MIN};
  daemon_.SetDomains({
      MakeDomain("web", {{"vnet0", "52:54:00:00:00:01", Counters(100)},
                         {"vnet1", "52:54:00:00:00:02", Counters(200)},
                         {"vnet2", "52:54:00:00:00:03", negative}}),
      MakeDomain("db", {{"vnet7", "52:54:00:00:01:01", {INT64_MAX, 0, 0, 0, 0, 0, 0, 0}}}),
      MakeDomain("quiet", {}),
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 2u);  // "quiet" has no interface and no entry

  const auto& web = states->at("web");
  ASSERT_EQ(web.size(), 3u);
  EXPECT_EQ(web[0], Nic("vnet0", "52:54:00:00:00:01", Counters(100)));
  EXPECT_EQ(web[1], Nic("vnet1", "52:54:00:00:00:02", Counters(200)));
  EXPECT_EQ(web[2], Nic("vnet2", "52:54:00:00:00:03", negative));

  const auto& db = states->at("db");
  ASSERT_EQ(db.size(), 1u);
  EXPECT_EQ(db[0], Nic("vnet7", "52:54:00:00:01:01", {INT64_MAX, 0, 0, 0, 0, 0, 0, 0}));

  // One listing, one description for each of the three domains, and one counter call per
  // interface: 3 for web, 1 for db and 0 for quiet, making 4.
  EXPECT_EQ(daemon_.CallCount(kProcConnectListAllDomains), 1);
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 3);
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 4);
}

// Descriptions kept from the first gather save parsing, not calls: the second still lists, fetches
// all three texts and asks for all three counters. Skipping a fetch would let a changed
// description go unnoticed. Hence 2 listings and 2 times 3 of each other call.
TEST_F(ClientTest, EachGatherAsksAfresh) {
  ThreeDomains();
  auto client = Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetDomainsInterfacesStates());
  ASSERT_TRUE(client->GetDomainsInterfacesStates());
  EXPECT_EQ(daemon_.CallCount(kProcConnectListAllDomains), 2);
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 6);
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 6);
}

// A daemon without domains is a success with an empty map, which a caller can tell from a failed
// gather.
TEST_F(ClientTest, NoDomainsGivesAnEmptyMap) {
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_TRUE(states->empty());
}

// Covers the three ways a device name can be missing: no target, a target without dev, and an
// empty dev. Such interfaces are dropped without failing the gather, and the one with a device
// still gets its counters.
TEST_F(ClientTest, InterfaceWithoutDeviceIsSkipped) {
  daemon_.SetDomains({MakeDomainWithXML("vm1",
                                        "<domain><name>vm1</name><devices>"
                                        "<interface><mac address='m0'/></interface>"
                                        "<interface><mac address='m1'/><target/></interface>"
                                        "<interface><mac address='m2'/><target dev=''/></interface>"
                                        "<interface><mac address='m3'/><target dev='vnet3'/></interface>"
                                        "</devices></domain>",
                                        {{"vnet3", Counters(3)}})});
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  auto calls = daemon_.CallsTo(kProcDomainInterfaceStats);
  // Exactly one call shows that the skipping happens before the daemon is asked, not after a
  // failed request.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "vnet3");
  ASSERT_EQ(states->at("vm1").size(), 1u);
  EXPECT_EQ(states->at("vm1")[0], Nic("vnet3", "m3", Counters(3)));
}

// The domain is left out of the map altogether, so a caller that finds a key can count on at least
// one interface behind it.
TEST_F(ClientTest, DomainWhoseInterfacesAllLackADeviceHasNoEntry) {
  daemon_.SetDomains({MakeDomainWithXML(
      "vm1", "<domain><name>vm1</name><devices><interface><mac address='m0'/></interface></devices></domain>", {})});
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_TRUE(states->empty());
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 0);
}

// The map is keyed by the name inside the XML, while error texts use the name from the listing.
// The two are made to differ here, ref-a against desc-a, so that mixing them up shows.
TEST_F(ClientTest, KeyIsTheDescriptionsNameAndErrorsQuoteTheReference) {
  daemon_.SetDomains({
      MakeDomainWithXML("ref-a", libvirtrpc::testing::DomainXML("desc-a", {{"vnet0", "m", {}}}),
                        {{"vnet0", Counters(1)}}),
      MakeDomainWithXML("ref-b", libvirtrpc::testing::DomainXML("desc-b", {{"vnet9", "m", {}}}), {}),
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  // One failing interface fails the whole gather; the counters already read for the first domain
  // are not returned in part.
  ASSERT_FALSE(states);
  // ref-b's description names a device the daemon does not know.
  EXPECT_THAT(states.error().message(), StartsWith("get domain \"ref-b\" nic \"vnet9\" state failed,err:"));

  // Reuses the same client on purpose: an error answered by the daemon leaves the connection
  // usable, unlike a dropped connection.
  daemon_.SetDomains({MakeDomainWithXML("ref-a", libvirtrpc::testing::DomainXML("desc-a", {{"vnet0", "m", {}}}),
                                        {{"vnet0", Counters(1)}})});
  states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_EQ(states->count("desc-a"), 1u);
  EXPECT_EQ(states->count("ref-a"), 0u);
}

// Each failure row: the exact text, and nothing asked for after the failure.
TEST_F(ClientTest, FailureTable) {
  const std::string badXML = "<node><name>vm2</name></node>";
  const std::string invalidUtf8 = "<domain><name>vm2\xFF</name></domain>";
  struct Case {
    const char* label;
    int32_t proc;
    // Receives the daemon as well, so that an answer can fall back on ModelReply for the domains
    // it does not concern.
    std::function<Reply(FakeDaemon&, const Call&)> answer;
    std::string error;
    // Total calls of each sort made by the time the gather gives up, vm1's successful ones
    // included.
    int xmlCalls, statsCalls;
  };
  // Answers vm2 with r and the other domains normally, which puts the failure in the middle of the
  // gather. It reads the call's domain, so it suits only procedures that carry one, not the
  // listing.
  auto onVm2 = [](Reply r) {
    return [r](FakeDaemon& d, const Call& c) { return c.domain->name == "vm2" ? r : d.ModelReply(c); };
  };
  // The counts follow from one call at a time. A failing description of vm2 comes after vm1's
  // description and counters, giving 2 and 1; failing counters of vm2 give 2 and 2. Columns count
  // from 0: in the invalid UTF-8 row, <domain> is 8 bytes, <name> 6 and vm2 3, so the bad byte is
  // at column 17. Error code 0 is no failure, so the empty description goes on to the parser and
  // fails there.
  const std::vector<Case> cases = {
      {"listing", kProcConnectListAllDomains,
       [](FakeDaemon&, const Call&) { return Reply::Error(1, "internal error: list failed"); },
       "get domains failed,err:internal error: list failed", 0, 0},
      {"listing unknown procedure", kProcConnectListAllDomains,
       [](FakeDaemon&, const Call&) { return Reply::Error(39, "unknown procedure: 273"); },
       "get domains failed,err:unsupported procedure requested", 0, 0},
      {"description", kProcDomainGetXMLDesc,
       onVm2(Reply::Error(42, "Domain not found: no domain with matching uuid")),
       "get domain \"vm2\" xml failed,err:Domain not found: no domain with matching uuid", 2, 1},
      {"parse", kProcDomainGetXMLDesc, onVm2(Reply::Ok(libvirtrpc::testing::EncodeGetXMLDescRet(badXML))),
       "unmarshal domain \"vm2\" xml \"<node><name>vm2</name></node>\" failed,err:"
       "xml: line 1 column 6: expected element type <domain> but have <node>",
       2, 1},
      {"parse invalid UTF-8", kProcDomainGetXMLDesc,
       onVm2(Reply::Ok(libvirtrpc::testing::EncodeGetXMLDescRet(invalidUtf8))),
       "unmarshal domain \"vm2\" xml \"<domain><name>vm2\xFF</name></domain>\" failed,err:"
       "xml: line 1 column 17: not well-formed (invalid token)",
       2, 1},
      {"description error code 0 gives an empty text", kProcDomainGetXMLDesc, onVm2(Reply::Error(0, "fine")),
       "unmarshal domain \"vm2\" xml \"\" failed,err:xml: line 1 column 0: no element found", 2, 1},
      {"statistics", kProcDomainInterfaceStats,
       onVm2(Reply::Error(8, "invalid argument: 'vnet2' is not a known interface")),
       "get domain \"vm2\" nic \"vnet2\" state failed,err:invalid argument: 'vnet2' is not a known interface", 2, 2},
      {"statistics unknown procedure", kProcDomainInterfaceStats, onVm2(Reply::Error(39, "unknown procedure: 65")),
       "get domain \"vm2\" nic \"vnet2\" state failed,err:unsupported procedure requested", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon daemon;
    daemon.SetDomains({
        MakeDomain("vm1", {{"vnet1", "52:54:00:00:00:01", Counters(10)}}),
        MakeDomain("vm2", {{"vnet2", "52:54:00:00:00:02", Counters(20)}}),
        MakeDomain("vm3", {{"vnet3", "52:54:00:00:00:03", Counters(30)}}),
    });
    // Adapts the row's two-argument answer to the one-argument handler. The answer is copied,
    // while the daemon is held by reference, which works because it is the object that holds the
    // handler.
    daemon.Handle(c.proc, [&daemon, answer = c.answer](const Call& call) { return answer(daemon, call); });
    auto client = NewClient(daemon.SocketPath(), kDriver);
    ASSERT_TRUE(client) << client.error().message();
    auto states = client.value()->GetDomainsInterfacesStates();
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().message(), c.error);
    EXPECT_EQ(daemon.CallCount(kProcDomainGetXMLDesc), c.xmlCalls);
    EXPECT_EQ(daemon.CallCount(kProcDomainInterfaceStats), c.statsCalls);
    // vm3 comes after the failure, so its description must not have been requested.
    for (const auto& name : DomainNames(daemon.CallsTo(kProcDomainGetXMLDesc))) EXPECT_NE(name, "vm3");
  }
}

// A description that fails to parse is quoted up to 4096 bytes, then "..."
// and its full length; the cut never splits a well-formed UTF-8 character.
TEST_F(ClientTest, LongDescriptionIsQuotedInPart) {
  // Control bytes fail the parse at the first byte.
  const auto fill = [](size_t n) { return std::string(n, '\x01'); };
  struct Case {
    const char* label;
    std::string xml;
    size_t quoted;  // bytes of the description in the quote; all of it: whole, without the length
  };
  // The cut is at 4096 bytes and moves back only to avoid splitting a complete character. With
  // 4095 filler bytes a 2-byte character takes offsets 4095 and 4096, so the quote ends at 4095;
  // the 4-byte one starts at 4093 and is left out whole. A lead byte followed by "a", or
  // continuation bytes alone, form no character, so the cut stays. The literal is split before "a"
  // because the hex escape would otherwise swallow that letter.
  const std::vector<Case> cases = {
      {"4096 bytes: whole", fill(4096), 4096},
      {"4097 bytes", fill(4097), 4096},
      {"3 MiB", fill(3 << 20), 4096},
      {"2-byte character ending at the cut", fill(4094) + "\xC3\xA9" + fill(10), 4096},
      {"2-byte character across the cut", fill(4095) + "\xC3\xA9" + fill(10), 4095},
      {"3-byte character across the cut", fill(4095) + "\xE2\x82\xAC" + fill(100), 4095},
      {"4-byte character across the cut", fill(4093) + "\xF0\x9F\x98\x80" + fill(100), 4093},
      {"broken sequence at the cut kept as it is", fill(4095) + "\xE2" "a" + fill(10), 4096},
      {"continuation bytes only", std::string(5000, '\x80'), 4096},
  };
  // One client serves all rows, since a description that fails to parse ends only that gather and
  // not the connection.
  auto client = Open();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_.SetDomains({MakeDomainWithXML("vm", c.xml, {})});
    auto states = client->GetDomainsInterfacesStates();
    ASSERT_FALSE(states);
    std::string quote = c.xml.substr(0, c.quoted);
    // The suffix appears only when something was left out. The 4097-byte row ends in "...(4097
    // bytes)", giving the full length and not the number of bytes missing.
    if (c.quoted < c.xml.size()) quote += "...(" + std::to_string(c.xml.size()) + " bytes)";
    const std::string want = "unmarshal domain \"vm\" xml \"" + quote +
                             "\" failed,err:xml: line 1 column 0: not well-formed (invalid token)";
    EXPECT_EQ(states.error().message(), want);
  }
}

// A gather that fails on a 3 MiB description of control bytes leaves its one
// error line in the service's rotating log (10 MB per file). Quoted whole,
// each control byte logged as four, the line would exceed the file's limit
// and be refused.
TEST_F(ClientTest, LongDescriptionErrorLineReachesTheRotatingLog) {
  const std::string xml(3 << 20, '\x01');
  daemon_.SetDomains({MakeDomainWithXML("vm", xml, {})});
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  constexpr char kMessage[] = "get domains interfaces states failed";  // as the collector logs it

  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("libvirt_test_log_" + std::to_string(::getpid()));
  // Remains of an earlier run with the same process id would otherwise add lines to the count
  // below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "quorle-exporter.log";
  {
    // The enclosing block ends the life of the log and its file before the file is read back, so
    // the line is complete on disk by then.
    logger::rollfile::Logger file;
    file.Filename = path.string();
    file.MaxSize = 10;
    auto log = logger::newLogger(file);
    log->Error().Err(states.error()).Msg(kMessage);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  // The description and the error text must not break the entry into several lines: one error, one
  // newline.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_THAT(content, HasSubstr(std::string("(") + kMessage + ") error=\"unmarshal domain \\\"vm\\\" xml \\\"\\x01"));
  // The length is that of the description, 3 times 1,048,576 bytes, and not the length of its
  // escaped form.
  EXPECT_THAT(content, HasSubstr("\\x01...(3145728 bytes)\\\" failed,err:xml: line 1 column 0:"));
  // The quote is 4096 control bytes at four characters each, 16,384 in all, which leaves about
  // 3,600 bytes for the rest of the line.
  EXPECT_LT(content.size(), 20000u);

  // The same line with the whole description in it.
  logger::testing::LineCapture capture;
  auto log = logger::newLogger(capture);
  // Rebuilds the text a gather would give without the cut, taking the parser's part from
  // parseDomain so that only the quoted description differs.
  log->Error()
      .Err(errors::Error::New("unmarshal domain \"vm\" xml \"" + xml + "\" failed,err:" +
                              parseDomain(xml).error().message()))
      .Msg(kMessage);
  ASSERT_EQ(capture.Lines().size(), 1u);
  const size_t whole = capture.Lines()[0].size();
  // Shows that the cut is needed: 3,145,728 bytes at four characters each make 12,582,912, above
  // the 10,485,760 that a 10 MB file holds.
  EXPECT_GT(whole, size_t{10} << 20);
  RecordProperty("line_bytes_whole_description", std::to_string(whole));
  RecordProperty("line_bytes_now", std::to_string(content.size()));
}

TEST_F(ClientTest, ErrorCodeZeroCountsAsSuccess) {
  ThreeDomains();
  // A counter call answered with error code 0 is taken as a reply without content: the interface
  // is reported with all counters at zero, and the gather goes on to vm3.
  daemon_.Handle(kProcDomainInterfaceStats, [&](const Call& c) {
    return c.domain->name == "vm2" ? Reply::Error(0, "not an error") : daemon_.ModelReply(c);
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->at("vm2").size(), 1u);
  EXPECT_EQ(states->at("vm2")[0], Nic("vnet2", "52:54:00:00:00:02", {}));
  EXPECT_EQ(states->at("vm3")[0], Nic("vnet3", "52:54:00:00:00:03", Counters(30)));

  // The same rule for the listing: no content means no domains, so the gather succeeds with an
  // empty map although three domains are set.
  daemon_.Handle(kProcConnectListAllDomains, [](const Call&) { return Reply::Error(0, std::nullopt); });
  states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_TRUE(states->empty());
}

TEST_F(ClientTest, ConnectionDroppedDuringACall) {
  ThreeDomains();
  daemon_.Handle(kProcDomainGetXMLDesc, [&](const Call& c) {
    return c.domain->name == "vm2" ? Reply::Drop() : daemon_.ModelReply(c);
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().message(), "get domain \"vm2\" xml failed,err:procedure interrupted while awaiting response");
  // Lost for good: every later gather fails at the listing.
  for (int i = 0; i < 2; ++i) {
    states = client->GetDomainsInterfacesStates();
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().message(), "get domains failed,err:invalid argument");
  }
  // Still the one listing of the first gather: the later gathers failed on the client's side
  // without reaching the daemon, and the client did not connect again.
  EXPECT_EQ(daemon_.CallCount(kProcConnectListAllDomains), 1);
}

TEST_F(ClientTest, ConnectionDroppedBetweenGathers) {
  ThreeDomains();
  auto client = Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetDomainsInterfacesStates());
  daemon_.DropClients();
  // Whether the loss is noticed before or during the next call is a race;
  // either way the listing fails with one of the two lost-connection texts.
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_THAT(states.error().message(),
              AnyOf("get domains failed,err:procedure interrupted while awaiting response",
                    "get domains failed,err:invalid argument"));
  // The previous gather has noticed the loss in either case, so from here on a single text is
  // possible.
  states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().message(), "get domains failed,err:invalid argument");
}

TEST_F(ClientTest, SilentDaemonIsGivenUp) {
  ThreeDomains();
  daemon_.Handle(kProcConnectListAllDomains, [](const Call&) { return Reply::Hang(); });
  // With a listing that gets no reply, this limit is what ends the wait, and being short it keeps
  // the test quick.
  auto client = Open({.callTimeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  // Names the procedure and the limit that ran out, so the text differs from that of a lost
  // connection.
  EXPECT_EQ(states.error().message(), "get domains failed,err:no reply to CONNECT_LIST_ALL_DOMAINS within 100ms");
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 0);
}

TEST_F(ClientTest, MalformedReplyFailsTheGather) {
  ThreeDomains();
  // The packet announces a length of 2, less than any packet's header needs, so the client can
  // reject it from the length alone without waiting for more bytes.
  daemon_.Handle(kProcConnectListAllDomains,
                 [](const Call&) { return Reply::Raw({0x00, 0x00, 0x00, 0x02, 0xde, 0xad}); });
  // A call limit well beyond a reply over a local socket, and far below the
  // default: a client that dropped the reply and waited on would fail with
  // the limit's own text, soon.
  auto client = Open({.callTimeout = std::chrono::seconds(2)});
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().message(),
            "get domains failed,err:malformed reply from daemon: packet length 2 is below the header size 28");
  EXPECT_EQ(states.error().kind(), errors::Kind::kProtocol) << "the daemon's reply, not a time-out, ended the gather";
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 0);
}

TEST_F(ClientTest, UnsolicitedPacketsDoNotDisturbAGather) {
  ThreeDomains();
  // Puts a packet that nobody asked for in front of the listing's reply. The client has to pass
  // over it and go on waiting, instead of taking it for the answer.
  daemon_.Handle(kProcConnectListAllDomains, [&](const Call& c) {
    return daemon_.ModelReply(c).Before(libvirtrpc::testing::KeepalivePing());
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_EQ(states->size(), 3u);
}

// A stop requested during a gather lets the call in progress finish and asks
// the daemon nothing more.
TEST_F(ClientTest, StopRequestedBetweenCallsEndsTheGather) {
  ThreeDomains();
  std::stop_source gone;
  // The handler runs while the client waits for vm1's description, so the stop falls inside a
  // call. The normal reply still follows, which separates finishing that call from breaking it
  // off.
  daemon_.Handle(kProcDomainGetXMLDesc, [&](const Call& c) {
    gone.request_stop();  // the scrape's client leaves while the first description is on its way
    return daemon_.ModelReply(c);
  });
  auto client = Open();
  ASSERT_TRUE(client);
  // The largest deadline means no time limit, so that only the stop can end this gather.
  auto states = client->GetDomainsInterfacesStates({gone.get_token(), libvirtrpc::Deadline::max()});
  ASSERT_FALSE(states);
  // Names the call that was not made: the description had arrived and vm1's counters were next.
  EXPECT_EQ(states.error().message(), "stopped before DOMAIN_INTERFACE_STATS");
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 1);
  EXPECT_EQ(daemon_.CallCount(kProcDomainInterfaceStats), 0);
}

// A gather that runs into its deadline names the slow call and its domain;
// the late reply is dropped and the next gather gets true answers.
TEST_F(ClientTest, DeadlineNamesTheSlowCallAndItsDomain) {
  ThreeDomains();
  // Atomic because the handler reads it outside the test's own thread, which sets it between the
  // gathers.
  std::atomic<bool> slow{true};
  daemon_.Handle(kProcDomainInterfaceStats, [&](const Call& c) {
    auto reply = daemon_.ModelReply(c);
    // Only vm2 is late, and 300 ms is well past the 100 ms deadline, so vm1's calls complete and
    // the deadline is met while waiting for vm2.
    if (slow && c.domain->name == "vm2") reply.After(std::chrono::milliseconds(300));
    return reply;
  });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates(
      {std::stop_token{}, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)});
  ASSERT_FALSE(states);
  // The text goes on with the time actually waited, which varies from run to run, so only its
  // beginning is compared.
  EXPECT_THAT(states.error().message(),
              StartsWith("get domain \"vm2\" nic \"vnet2\" state failed,err:no reply to DOMAIN_INTERFACE_STATS by "
                         "the deadline, after "));
  EXPECT_EQ(daemon_.CallCount(kProcDomainGetXMLDesc), 2) << "vm3 is not asked for";
  slow = false;
  // May start before the late reply has arrived. That reply belongs to a call already given up and
  // must not be matched to a new one; the check of vm2's counters below is there for that.
  states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ(states->at("vm2")[0], Nic("vnet2", "52:54:00:00:00:02", Counters(20)));
}

// Destroying (or closing) the client ends the session with CONNECT_CLOSE,
// so the daemon sees an orderly goodbye; later gathers fail at once.
TEST_F(ClientTest, ClosingSaysGoodbye) {
  ThreeDomains();
  auto client = Open();
  ASSERT_TRUE(client);
  client->Close();
  EXPECT_EQ(daemon_.CallCount(kProcConnectClose), 1);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  // The same text as after a lost connection: a closed client does not open a new session for a
  // later gather.
  EXPECT_EQ(states.error().message(), "get domains failed,err:invalid argument");
  // Close has already ended the session, so the destructor must not send the goodbye a second
  // time.
  client.reset();
  EXPECT_EQ(daemon_.CallCount(kProcConnectClose), 1) << "said once";

  auto other = Open();
  ASSERT_TRUE(other);
  // Destroyed without Close, so here the destructor has to send CONNECT_CLOSE itself, raising the
  // total from 1 to 2.
  other.reset();
  EXPECT_EQ(daemon_.CallCount(kProcConnectClose), 2) << "the destructor says it too";
}

// A hostile daemon's names do not bloat the error texts: each is quoted by
// its first 256 bytes and its length.
TEST_F(ClientTest, LongNamesAreQuotedInPart) {
  const std::string longName(10000, 'v');
  daemon_.SetDomains({MakeDomain(longName, {{"vnet1", "52:54:00:00:00:01", Counters(10)}})});
  daemon_.Handle(kProcDomainGetXMLDesc, [](const Call&) { return Reply::Error(1, "internal error: boom"); });
  auto client = Open();
  ASSERT_TRUE(client);
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  // The name is cut by its own, shorter limit than a description: 256 of 10,000 bytes, then the
  // full length in the same form.
  EXPECT_EQ(states.error().message(), "get domain \"" + std::string(256, 'v') +
                                          "...(10000 bytes)\" xml failed,err:internal error: boom");
}

// While a gather waits for the daemon, InProgress names the call as the
// step's error would; between gathers there is none.
TEST_F(ClientTest, InProgressNamesTheCallAGatherWaitsFor) {
  ThreeDomains();
  // Lets the test hold back vm2's reply for as long as it needs to look at the client; the handler
  // waits until go is set.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  daemon_.Handle(kProcDomainInterfaceStats, [&](const Call& c) {
    if (c.domain->name == "vm2") released.wait();
    return daemon_.ModelReply(c);
  });
  auto client = Open();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->InProgress());
  // Runs on another thread because this one has to question the client while the gather is
  // blocked, so InProgress has to work alongside a running gather.
  auto gather = std::async(std::launch::async, [&] { return client->GetDomainsInterfacesStates(); });
  // The second counter call is vm2's, the one held back. Without this wait InProgress might be
  // read too early and name a previous call, or none.
  ASSERT_TRUE(daemon_.WaitForCalls(kProcDomainInterfaceStats, 2));
  auto call = client->InProgress();
  // Set before the result is checked: were the ASSERT below to leave the test first, the
  // destructor of the async future would wait for a gather whose reply is still held back.
  go.set_value();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->what, "DOMAIN_INTERFACE_STATS for domain \"vm2\" nic \"vnet2\"");
  auto states = gather.get();
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_FALSE(client->InProgress());
}

// ---------------------------------------------------------------------------
// Calls sent ahead and the descriptions kept between gathers
// ---------------------------------------------------------------------------

// Three domains of two interfaces, each with counters of its own.
std::vector<FakeDomain> TwoNicDomains() {
  std::vector<FakeDomain> doms;
  // For i = 2 this gives vm2 with vnet2a, 52:54:00:00:02:01, counters from 200, and vnet2b,
  // 52:54:00:00:02:02, counters from 250. The MAC is built with a single digit after the 0, so i
  // has to stay below 10.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    doms.push_back(MakeDomain("vm" + n, {{"vnet" + n + "a", "52:54:00:00:0" + n + ":01", Counters(i * 100)},
                                         {"vnet" + n + "b", "52:54:00:00:0" + n + ":02", Counters(i * 100 + 50)}}));
  }
  return doms;
}

// What a gather of TwoNicDomains (as changed by a case) must return: per
// domain, (device, MAC, rx_bytes).
using Shape = std::map<std::string, std::vector<std::tuple<std::string, std::string, int64_t>>>;
// Reduces each interface to what the tables compare. rx_bytes alone is enough to tell whose
// counters arrived, because each interface starts from a base of its own. A domain without
// interfaces would leave no key, since the key is created along with its first interface.
Shape ShapeOf(const DomainsNicStates& states) {
  Shape shape;
  for (const auto& [name, nics] : states) {
    for (const auto& n : nics) shape[name].emplace_back(n.Device, n.Mac, n.RxBytes);
  }
  return shape;
}
// Has to be changed together with TwoNicDomains: the names, addresses and bases are built by the
// same formulas.
Shape TwoNicShape() {
  Shape shape;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    shape["vm" + n] = {{"vnet" + n + "a", "52:54:00:00:0" + n + ":01", i * 100},
                       {"vnet" + n + "b", "52:54:00:00:0" + n + ":02", i * 100 + 50}};
  }
  return shape;
}

// After a first gather (one call at a time, every description parsed), the
// second sends its calls ahead. Each row changes the daemon between the two
// and says what the second gather returns, what it read afresh, and what a
// third one, with the daemon as it was, returns.
TEST_F(ClientTest, CallsInFlightTable) {
  struct Case {
    const char* label;
    // Changes the daemon after the first gather (domains as given, handlers).
    std::function<void(FakeDaemon&, std::vector<FakeDomain>&)> change;
    std::string error;  // of the second gather; empty: it succeeds with `want`
    Shape want;
    // In a row that fails, these count only the domains reached before the failure, so their sum
    // is below 3.
    int parsed, reused;    // descriptions of the second gather
    bool lost = false;     // the connection is gone after the second gather
  };
  // Returns a change for the table: when applied, it makes the daemon answer proc with reply for
  // vm2 and normally for the others. As above, proc has to be one that carries a domain.
  auto onVm2 = [](int32_t proc, Reply reply) {
    return [proc, reply](FakeDaemon& d, std::vector<FakeDomain>&) {
      d.Handle(proc, [&d, reply](const Call& c) { return c.domain->name == "vm2" ? reply : d.ModelReply(c); });
    };
  };
  // Gives vm2 a new description and matching counters but leaves its reference alone, so name,
  // UUID and id are the same and only the text differs. That text has to be parsed again while the
  // other two are reused, hence 1 and 2 in these rows.
  auto redescribe = [](const std::vector<FakeNic>& nics) {
    return [nics](FakeDaemon&, std::vector<FakeDomain>& doms) {
      FakeDomain changed = MakeDomain("vm2", nics);
      doms[1].xml = changed.xml;
      doms[1].stats = changed.stats;
    };
  };
  // The expected shapes start from the unchanged one, and each alters only vm2, so an effect on a
  // neighbouring domain would show as well.
  Shape macChanged = TwoNicShape();
  std::get<1>(macChanged["vm2"][1]) = "52:54:00:00:09:09";
  Shape added = TwoNicShape();
  added["vm2"].emplace_back("vnet2c", "52:54:00:00:02:03", 7);
  Shape removed = TwoNicShape();
  removed["vm2"].pop_back();
  Shape renamed = TwoNicShape();
  std::get<0>(renamed["vm2"][0]) = "vnet9";
  Shape named = TwoNicShape();
  // Copied to the new key before the old one is erased. The interfaces stay the same; only the key
  // follows the name in the description.
  named["vm2-renamed"] = named["vm2"];
  named.erase("vm2");

  // The UUID and id rows keep the text and still expect one parse: equal text alone does not allow
  // reuse, the reference has to match too. In the failing rows the reuse count shows how far the
  // gather came: 1 when vm2's description fails, as only vm1 was reused, and 2 when vm2's counters
  // fail, as its description had been accepted by then.
  const std::vector<Case> cases = {
      {"unchanged: nothing parsed again", [](FakeDaemon&, std::vector<FakeDomain>&) {}, "", TwoNicShape(), 0, 3},
      {"replies out of order",
       [](FakeDaemon& d, std::vector<FakeDomain>&) {
         // Each description comes after its two counters, the first counter after the second.
         d.Handle(kProcDomainGetXMLDesc, [&d](const Call& c) { return d.ModelReply(c).Behind(2); });
         // The first device of every domain ends in a, so its reply is held behind one more and
         // arrives after that of device b. Replies therefore have to be matched to calls by serial
         // and not by order of arrival.
         d.Handle(kProcDomainInterfaceStats, [&d](const Call& c) {
           return d.ModelReply(c).Behind(c.path.back() == 'a' ? 1 : 0);
         });
       },
       "", TwoNicShape(), 0, 3},
      {"MAC changed",
       redescribe({{"vnet2a", "52:54:00:00:02:01", Counters(200)}, {"vnet2b", "52:54:00:00:09:09", Counters(250)}}),
       "", macChanged, 1, 2},
      {"interface added",
       redescribe({{"vnet2a", "52:54:00:00:02:01", Counters(200)},
                   {"vnet2b", "52:54:00:00:02:02", Counters(250)},
                   {"vnet2c", "52:54:00:00:02:03", Counters(7)}}),
       "", added, 1, 2},
      // The counters asked ahead for the vanished device fail at the daemon;
      // that call is no longer the gather's, so its failure is not either.
      {"interface removed", redescribe({{"vnet2a", "52:54:00:00:02:01", Counters(200)}}), "", removed, 1, 2},
      {"device renamed",
       redescribe({{"vnet9", "52:54:00:00:02:01", Counters(200)}, {"vnet2b", "52:54:00:00:02:02", Counters(250)}}), "",
       renamed, 1, 2},
      {"name in the description changed",
       [](FakeDaemon&, std::vector<FakeDomain>& doms) {
         // Only the text is replaced. The devices and their counters stay, so the daemon can still
         // answer both counter calls.
         doms[1].xml = libvirtrpc::testing::DomainXML(
             "vm2-renamed", {{"vnet2a", "52:54:00:00:02:01", {}}, {"vnet2b", "52:54:00:00:02:02", {}}});
       },
       "", named, 1, 2},
      {"same description, another domain (new UUID)",
       [](FakeDaemon&, std::vector<FakeDomain>& doms) { doms[1].ref.uuid[0] ^= 0xff; }, "", TwoNicShape(), 1, 2},
      {"same description, another id",
       [](FakeDaemon&, std::vector<FakeDomain>& doms) { doms[1].ref.id = 7; }, "", TwoNicShape(), 1, 2},
      // The calls sent ahead for vm2's counters and vm3's description are
      // answered after the failure; the replies are dropped by serial.
      {"reply to an in-flight call after the gather failed",
       onVm2(kProcDomainGetXMLDesc, Reply::Error(1, "internal error: boom")),
       "get domain \"vm2\" xml failed,err:internal error: boom", {}, 0, 1},
      {"failed counter ahead of others", onVm2(kProcDomainInterfaceStats, Reply::Error(1, "internal error: boom")),
       "get domain \"vm2\" nic \"vnet2a\" state failed,err:internal error: boom", {}, 0, 2},
      {"daemon closes with calls in flight", onVm2(kProcDomainInterfaceStats, Reply::Drop()),
       "get domain \"vm2\" nic \"vnet2a\" state failed,err:procedure interrupted while awaiting response", {}, 0, 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon daemon;
    std::vector<FakeDomain> doms = TwoNicDomains();
    daemon.SetDomains(doms);
    // A domain here takes three calls, one description and two counters, so a window of 4 reaches
    // into the next domain. The rows with calls still in flight after vm2's failure rely on that.
    auto made = NewClient(daemon.SocketPath(), kDriver, {}, ClientOptions{.callsInFlight = 4});
    ASSERT_TRUE(made) << made.error().message();
    Client& client = *made.value();

    // Fills the kept descriptions. Without them the client does not know which devices to ask for
    // ahead, which is why this gather has one call in flight at a time.
    auto first = client.GetDomainsInterfacesStates();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ShapeOf(first.value()), TwoNicShape());
    EXPECT_EQ(client.LastGather().descriptionsParsed, 3);
    EXPECT_EQ(client.LastGather().maxInFlight, 1) << "a first gather asks one call at a time";

    c.change(daemon, doms);
    // Has to follow the change, as several rows only edit the local list, which reaches the daemon
    // here.
    daemon.SetDomains(doms);
    auto second = client.GetDomainsInterfacesStates();
    if (c.error.empty()) {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(ShapeOf(second.value()), c.want);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), c.error);
    }
    // Copied now because the third gather replaces these figures.
    const GatherStats s = client.LastGather();
    EXPECT_EQ(s.descriptionsParsed, c.parsed);
    EXPECT_EQ(s.descriptionsReused, c.reused);
    // Only a range is checked, since how many calls are out at once depends on the row; the exact
    // numbers are tested in the next test.
    EXPECT_GT(s.maxInFlight, 1);
    EXPECT_LE(s.maxInFlight, 4);

    // A lost connection is final for the client, so there is no recovery to check; the next gather
    // fails at the listing.
    if (c.lost) {
      auto third = client.GetDomainsInterfacesStates();
      ASSERT_FALSE(third);
      EXPECT_EQ(third.error().message(), "get domains failed,err:invalid argument");
      continue;
    }
    // The daemon as it was: late replies of the second gather found nobody,
    // and every call of the third got its own.
    daemon.Handle(kProcDomainGetXMLDesc, [&daemon](const Call& call) { return daemon.ModelReply(call); });
    // A handler stays until it is replaced, so returning to normal means installing one that
    // passes every call to the model.
    daemon.Handle(kProcDomainInterfaceStats, [&daemon](const Call& call) { return daemon.ModelReply(call); });
    daemon.SetDomains(TwoNicDomains());
    auto third = client.GetDomainsInterfacesStates();
    ASSERT_TRUE(third) << third.error().message();
    // Would fail if a reply left over from the second gather were taken for an answer, or if a
    // changed description of vm2 were still in use.
    EXPECT_EQ(ShapeOf(third.value()), TwoNicShape());
    EXPECT_FALSE(client.InProgress());
  }
}

// The window and the kept bytes are bounded by the client's options.
TEST_F(ClientTest, CallsInFlightAndKeptDescriptionsAreBounded) {
  struct Case {
    const char* label;
    ClientOptions options;
    int maxInFlight, parsed, reused;
  };
  // The three descriptions differ only in digits and so have the same size. A limit of this many
  // bytes therefore holds exactly one of them.
  const size_t one = TwoNicDomains()[0].xml.size();
  // The figures are those of the second gather. After the listing it has nine calls to make, so
  // the default row can match only while kCallsInFlight is at most 9. With nothing kept, the
  // second gather is like a first one: one call at a time and three descriptions parsed.
  const std::vector<Case> cases = {
      {"one call at a time", {.callsInFlight = 1}, 1, 0, 3},
      {"two", {.callsInFlight = 2}, 2, 0, 3},
      {"the default", {}, kCallsInFlight, 0, 3},
      {"room for one description", {.descriptionCacheBytes = one}, 3, 2, 1},  // vm1's three calls, then one at a time
      {"none kept", {.descriptionCacheBytes = 0}, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon daemon;
    daemon.SetDomains(TwoNicDomains());
    auto made = NewClient(daemon.SocketPath(), kDriver, {}, c.options);
    ASSERT_TRUE(made) << made.error().message();
    // Fills the kept descriptions as far as the options allow; the figures checked below come from
    // the gather after it.
    ASSERT_TRUE(made.value()->GetDomainsInterfacesStates());
    auto states = made.value()->GetDomainsInterfacesStates();
    ASSERT_TRUE(states) << states.error().message();
    EXPECT_EQ(ShapeOf(states.value()), TwoNicShape());
    const GatherStats s = made.value()->LastGather();
    EXPECT_EQ(s.maxInFlight, c.maxInFlight);
    EXPECT_EQ(s.descriptionsParsed, c.parsed);
    EXPECT_EQ(s.descriptionsReused, c.reused);
    // One listing, three descriptions and six counters, whatever the options: the window and the
    // kept bytes change when calls go out and what is parsed, not how many calls are made.
    EXPECT_EQ(s.callsSent, 1 + 3 + 6);
  }
}

}  // namespace

}  // namespace quorle::libvirt
