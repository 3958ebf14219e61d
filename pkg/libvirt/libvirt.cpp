#include "pkg/libvirt/libvirt.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/remote.h"
#include "platform/utf8/utf8.h"

// Expat 2.9 (Debian 13) added 64-bit forms of the parse-position functions
// and deprecated the old ones; Expat 2.5 (Debian 12) has only the old ones.
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 9)
#define QUORLE_XML_POSITION(function) function##64
#else
#define QUORLE_XML_POSITION(function) function
#endif

namespace quorle::libvirt {
namespace {

// ---------------------------------------------------------------------------
// Reading a domain description
// ---------------------------------------------------------------------------

// Expat reports a namespaced name as "URI<sep>local"; only the local part counts.
constexpr char kNamespaceSeparator = '\x01';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kNamespaceSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// Expat seeds the hash of every parser it makes with fresh randomness (a
// getrandom call per description) unless it is given a seed. One secret
// seed drawn once serves every parser of the process as well: it only has
// to be unknown to whoever writes the descriptions. Should the draw fail,
// Expat keeps drawing its own.
struct HashSalt {
  std::array<uint8_t, 16> bytes{};
  bool drawn = false;
};

const HashSalt& processHashSalt() {
  static const HashSalt salt = [] {
    HashSalt s;
    s.drawn = ::getrandom(s.bytes.data(), s.bytes.size(), 0) == static_cast<ssize_t>(s.bytes.size());
    return s;
  }();
  return salt;
}

void seedParser(XML_Parser parser) {
  const HashSalt& salt = processHashSalt();
  if (!salt.drawn) return;
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 8) || \
    defined(XML_BACKPORT_SET_HASH_SALT_16_BYTES)
  XML_SetHashSalt16Bytes(parser, salt.bytes.data());
#else
  unsigned long seed;
  std::memcpy(&seed, salt.bytes.data(), sizeof seed);
  XML_SetHashSalt(parser, seed != 0 ? seed : 1);  // 0 would mean "draw one"
#endif
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Fills a Domain from Expat's events. Depth counts open elements: the root is
// at depth 1, its children at 2, the interfaces' children at 4.
class DomainReader {
 public:
  explicit DomainReader(Domain& out) : out_(out) {}

  errors::Error Parse(std::string_view xml);

 private:
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<DomainReader*>(self)->start(name, attrs);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<DomainReader*>(self)->end(); }
  static void XMLCALL onText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<DomainReader*>(self);
    if (r->inName_ && r->depth_ == 2) r->out_.Name.append(s, static_cast<size_t>(len));
  }
  static void XMLCALL onXmlDecl(void* self, const XML_Char*, const XML_Char* encoding, int) {
    auto* r = static_cast<DomainReader*>(self);
    if (encoding != nullptr && !equalsIgnoreCase(encoding, "UTF-8")) {
      r->fail(errors::Sprintf("unsupported document encoding \"%s\": only UTF-8 is read", encoding));
    }
  }
  // Entity declarations are the tool of expansion bombs; a description never needs them.
  static void XMLCALL onEntityDecl(void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<DomainReader*>(self)->fail(errors::Sprintf("entity declaration \"%s\" refused", name));
  }
  // An entity reference Expat could not resolve must not vanish silently.
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int) {
    static_cast<DomainReader*>(self)->fail(errors::Sprintf("undefined entity \"%s\"", name));
  }

  void start(const XML_Char* name, const XML_Char** attrs);
  // An error naming where in the text the parser stopped.
  errors::Error positioned(const char* what) const {
    return errors::Errorf("xml: line %llu column %llu: %s",
                          static_cast<unsigned long long>(QUORLE_XML_POSITION(XML_GetCurrentLineNumber)(parser_)),
                          static_cast<unsigned long long>(QUORLE_XML_POSITION(XML_GetCurrentColumnNumber)(parser_)),
                          what);
  }
  void end();
  void fail(std::string message) {
    if (failure_.empty()) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  static const XML_Char* attribute(const XML_Char** attrs, std::string_view local) {
    for (; attrs[0] != nullptr; attrs += 2) {
      if (localName(attrs[0]) == local) return attrs[1];
    }
    return nullptr;
  }

  Domain& out_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool inName_ = false;
  bool inDevices_ = false;
  bool inInterface_ = false;
  bool rootClosed_ = false;
  size_t rootEnd_ = 0;  // byte offset just past the root's end tag
  std::string failure_;
};

void DomainReader::start(const XML_Char* name, const XML_Char** attrs) {
  ++depth_;
  std::string_view local = localName(name);
  switch (depth_) {
    case 1:
      out_.XMLName = std::string(local);
      if (local != "domain") fail("expected element type <domain> but have <" + std::string(local) + ">");
      break;
    case 2:
      inName_ = local == "name";
      if (inName_) out_.Name.clear();  // a repeated <name>: the last one counts
      inDevices_ = local == "devices";
      break;
    case 3:
      inInterface_ = inDevices_ && local == "interface";
      if (inInterface_) out_.Devices.Nic.emplace_back();
      break;
    case 4:
      if (!inInterface_) break;
      if (local == "mac") {
        if (const XML_Char* v = attribute(attrs, "address")) out_.Devices.Nic.back().Mac.Address = v;
      } else if (local == "target") {
        if (const XML_Char* v = attribute(attrs, "dev")) out_.Devices.Nic.back().Target.Dev = v;
      }
      break;
    default:
      break;
  }
}

void DomainReader::end() {
  switch (depth_) {
    case 1:
      // Nothing after the root element is read.
      rootClosed_ = true;
      rootEnd_ = static_cast<size_t>(QUORLE_XML_POSITION(XML_GetCurrentByteIndex)(parser_) +
                                     QUORLE_XML_POSITION(XML_GetCurrentByteCount)(parser_));
      XML_StopParser(parser_, XML_FALSE);
      break;
    case 2:
      inName_ = inDevices_ = false;
      break;
    case 3:
      inInterface_ = false;
      break;
    default:
      break;
  }
  --depth_;
}

errors::Error DomainReader::Parse(std::string_view xml) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", kNamespaceSeparator), &XML_ParserFree);
  if (!parser) return errors::Error::New("xml: cannot create parser");
  parser_ = parser.get();
  seedParser(parser_);
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetXmlDeclHandler(parser_, onXmlDecl);
  XML_SetEntityDeclHandler(parser_, onEntityDecl);
  XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

  // Expat takes int lengths: feed a large text in pieces.
  constexpr size_t kChunk = 1 << 20;
  size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    size_t len = std::min(kChunk, xml.size() - offset);
    bool last = offset + len == xml.size();
    status = XML_Parse(parser_, xml.data() + offset, static_cast<int>(len), last ? XML_TRUE : XML_FALSE);
    offset += len;
  } while (status == XML_STATUS_OK && offset < xml.size());

  if (!failure_.empty()) return positioned(failure_.c_str());
  if (!rootClosed_) {
    const XML_LChar* what = XML_ErrorString(XML_GetErrorCode(parser_));
    return positioned(what != nullptr ? what : "not well-formed");
  }
  // Expat checks the encoding itself; this second look over everything it
  // read keeps the promise independent of the library's version.
  if (size_t bad = utf8::InvalidAt(xml.substr(0, rootEnd_)); bad != std::string_view::npos) {
    return errors::Errorf("xml: invalid UTF-8 at byte offset %zu", bad);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------

constexpr auto kDialTimeout = std::chrono::seconds(2);

// Lists only running domains: a shut-off one has no interface statistics and
// its refusal would fail the whole gather.
constexpr uint32_t kListDomainsActive = 1;

// A failed description is quoted in its error text up to this many bytes:
// enough to see what the daemon sent, small enough that the logged line
// (where each control byte may grow to four) stays far below the log file's
// size limit.
constexpr size_t kQuotedDescriptionMax = 4096;
// Domain and device names come from the daemon too, and go into every error
// text of their step: quoted up to this many bytes, which holds any name a
// person gives, and keeps a hostile one from bloating the log line.
constexpr size_t kQuotedNameMax = 256;

std::string quotedName(std::string_view name) { return utf8::Quote(name, kQuotedNameMax); }

// A failed opening, of the kind that names its step: a failed dial keeps
// its own kind (not found, permission, refused, timeout, i/o), a failure
// while authenticating is kAuthentication and one while opening the driver
// URI kDriver, whatever the lower error was.
errors::Error connectFailed(const errors::Error& err, std::optional<errors::Kind> step = std::nullopt) {
  return errors::Error::New(step.value_or(err.kind()), "connect libvirt socket failed,err:" + err.message());
}

// Walks the offered authentication types in the daemon's order: none ends the
// walk, polkit is tried and ends it, anything else (SASL) is skipped.
// `authenticated` tells whether a method we speak was offered.
errors::Error authenticate(libvirtrpc::Connection& conn, bool& authenticated) {
  authenticated = false;
  auto types = conn.AuthList();
  if (!types) return types.error();
  for (int32_t type : types.value()) {
    if (type == libvirtrpc::kAuthNone) {
      authenticated = true;
      return {};
    }
    if (type == libvirtrpc::kAuthPolkit) {
      authenticated = true;
      return conn.AuthPolkit();
    }
  }
  return {};
}

// The error of a gather that was told to stop before `proc`.
errors::Error stopped(int32_t proc) {
  return errors::Error::New("stopped before " + libvirtrpc::ProcName(proc));
}

}  // namespace

errors::Result<Domain> parseDomain(std::string_view xml) {
  Domain domain;
  DomainReader reader(domain);
  if (auto err = reader.Parse(xml)) return err;
  return domain;
}

Client::Client(std::unique_ptr<libvirtrpc::Connection> cli, ClientOptions options)
    : cli(std::move(cli)), options(options) {}

errors::Result<std::unique_ptr<Client>> NewClient(const std::string& uri, const std::string& drive,
                                                  ConnectionOptions options, ClientOptions client) {
  auto stream = libvirtrpc::DialUnix(uri, kDialTimeout);
  if (!stream) return connectFailed(stream.error());
  // On any failure below the connection goes out of scope: the stream is closed.
  auto conn = std::make_unique<libvirtrpc::Connection>(
      std::move(stream.value()),
      libvirtrpc::ConnectionOptions{.callTimeout = options.callTimeout, .closeTimeout = options.closeTimeout});
  bool authenticated = false;
  if (auto err = authenticate(*conn, authenticated)) return connectFailed(err, errors::Kind::kAuthentication);
  // Without a method we speak, a refused opening is the daemon asking for
  // authentication ("authentication required"), not a driver problem.
  if (auto err = conn->ConnectOpen(drive, libvirtrpc::kConnectReadOnly)) {
    return connectFailed(err, authenticated ? errors::Kind::kDriver : errors::Kind::kAuthentication);
  }
  return std::make_unique<Client>(std::move(conn), client);
}

Client::~Client() { Close(); }

void Client::Close() { (void)cli->Close(); }

errors::Result<std::vector<DomainRef>> Client::GetDomains(const GatherLimits& limits) {
  auto domains = listDomains(limits);
  if (!domains) return domains.error();
  std::vector<DomainRef> refs;
  refs.reserve(domains->size());
  for (libvirtrpc::Domain& d : domains.value()) refs.push_back({std::move(d.name), d.uuid, d.id});
  return refs;
}

errors::Result<std::vector<libvirtrpc::Domain>> Client::listDomains(const GatherLimits& limits) {
  if (limits.stop.stop_requested()) return stopped(libvirtrpc::kProcConnectListAllDomains);
  note(libvirtrpc::kProcConnectListAllDomains);
  auto domains = cli->ConnectListAllDomains(1, kListDomainsActive, limits.deadline);
  note(0);
  if (!domains) return errors::Wrap("get domains failed,err:", domains.error());
  return std::move(domains.value());
}

// One gather over the listed domains (see the class comment). Calls are
// taken in the gather's order: for each domain its description, then the
// counters of each of its devices. `ahead` runs in front, sending the calls
// of domains the last gather read (while their descriptions are unchanged)
// up to the window; it stops at a domain the last gather did not read.
struct Client::Gather {
  // One listed domain.
  struct Work {
    const KnownDomain* known = nullptr;  // the last gather's reading, while it is expected to hold
    size_t sent = 0;                     // calls sent ahead: the description, then known->nics in order
    libvirtrpc::Pending<std::string> xml;
    std::deque<libvirtrpc::Pending<libvirtrpc::InterfaceStats>> stats;
    std::optional<KnownDomain> fresh;  // this gather's reading, when it parsed the description
    bool confirmed = false;            // `known` held: its description was unchanged
  };

  Gather(Client& c, const std::vector<libvirtrpc::Domain>& doms, const GatherLimits& limits)
      : c(c),
        doms(doms),
        limits(limits),
        window(std::max(c.options.callsInFlight, 1)),
        refill(std::max(window / 2, 1)),
        work(doms.size()) {
    for (size_t i = 0; i < doms.size(); ++i) {
      auto it = c.known.find(uuidKey(doms[i]));
      if (it == c.known.end()) continue;
      const DomainRef& was = it->second.ref;
      if (was.name == doms[i].name && was.id == doms[i].id) work[i].known = &it->second;
    }
  }

  static std::string uuidKey(const libvirtrpc::Domain& dom) {
    return std::string(reinterpret_cast<const char*>(dom.uuid.data()), dom.uuid.size());
  }

  errors::Result<DomainsNicStates> Run();
  errors::Error Domain(size_t k, DomainsNicStates& result);
  // Sends calls ahead, from domain `from` on, while the window has room,
  // in one write. Unless `must` (the call to be taken next is not sent
  // yet), only once `refill` slots are free: calls then leave in pairs, one
  // write for two, while the daemon works on the ones still outstanding.
  void Fill(size_t from, bool must = false);
  void Sent() {
    ++inFlight;
    ++c.stats.callsSent;
    c.stats.maxInFlight = std::max(c.stats.maxInFlight, inFlight);
  }
  // Keeps this gather's descriptions for the next: the listed domains' (the
  // ones not reached keep the last reading), within the byte bound.
  void Keep();

  Client& c;
  const std::vector<libvirtrpc::Domain>& doms;
  const GatherLimits& limits;
  const int window;
  const int refill;
  std::vector<Work> work;
  size_t ahead = 0;  // the first domain with calls still to send ahead
  int inFlight = 0;  // calls sent and neither taken nor given up
};

void Client::Gather::Fill(size_t from, bool must) {
  ahead = std::max(ahead, from);
  if (!must && window - inFlight < refill) return;
  libvirtrpc::Connection::Batch batch(*c.cli);
  while (inFlight < window && ahead < work.size()) {
    Work& w = work[ahead];
    if (w.known == nullptr) return;  // nothing is sent ahead of a domain read afresh
    if (limits.stop.stop_requested()) return;
    const libvirtrpc::Domain& dom = doms[ahead];
    if (w.sent == 0) {
      w.xml = c.cli->StartDomainGetXMLDesc(dom, 0, limits.deadline);
    } else {
      w.stats.push_back(c.cli->StartDomainInterfaceStats(dom, w.known->nics[w.sent - 1].Device, limits.deadline));
    }
    ++w.sent;
    Sent();
    if (w.sent == 1 + w.known->nics.size()) ++ahead;
  }
}

errors::Error Client::Gather::Domain(size_t k, DomainsNicStates& result) {
  const libvirtrpc::Domain& dom = doms[k];
  Work& w = work[k];
  if (limits.stop.stop_requested()) return stopped(libvirtrpc::kProcDomainGetXMLDesc);
  c.note(libvirtrpc::kProcDomainGetXMLDesc, &dom);
  errors::Result<std::string> xml = errors::Error();
  if (w.known != nullptr) {
    Fill(k, w.sent == 0);
    if (!w.xml.Valid()) return stopped(libvirtrpc::kProcDomainGetXMLDesc);  // stop came after the look above
    xml = w.xml.Wait();
    --inFlight;
  } else {
    Sent();
    xml = c.cli->DomainGetXMLDesc(dom, 0, limits.deadline);
    --inFlight;
  }
  if (!xml) {
    return errors::Wrap("get domain \"" + quotedName(dom.name) + "\" xml failed,err:", xml.error());
  }

  const std::vector<NicState>* nics;
  const std::string* name;
  if (w.known != nullptr && xml.value() == w.known->xml) {
    // Read before: its devices are known, and their calls are on their way.
    w.confirmed = true;
    ++c.stats.descriptionsReused;
    nics = &w.known->nics;
    name = &w.known->name;
  } else {
    if (w.known != nullptr) {
      // Changed: the calls sent for the old devices are given up.
      inFlight -= static_cast<int>(w.stats.size());
      w.stats.clear();
      w.known = nullptr;
      ahead = std::max(ahead, k + 1);
    }
    ++c.stats.descriptionsParsed;
    auto parsed = parseDomain(xml.value());
    if (!parsed) {
      return errors::Error::New("unmarshal domain \"" + quotedName(dom.name) + "\" xml \"" +
                                utf8::Quote(xml.value(), kQuotedDescriptionMax) + "\" failed,err:" +
                                parsed.error().message());
    }
    KnownDomain& fresh = w.fresh.emplace();
    fresh.ref = {dom.name, dom.uuid, dom.id};
    fresh.name = std::move(parsed->Name);
    for (Nic& nic : parsed->Devices.Nic) {
      // An interface without a host-side device (not plugged in) has no
      // statistics to ask for; asking would fail the whole gather.
      if (nic.Target.Dev.empty()) continue;
      NicState& s = fresh.nics.emplace_back();
      s.Device = std::move(nic.Target.Dev);
      s.Mac = std::move(nic.Mac.Address);
    }
    fresh.xml = std::move(xml.value());
    nics = &fresh.nics;
    name = &fresh.name;
  }

  std::vector<NicState> states;
  states.reserve(nics->size());
  for (size_t i = 0; i < nics->size(); ++i) {
    const NicState& nic = (*nics)[i];
    if (limits.stop.stop_requested()) return stopped(libvirtrpc::kProcDomainInterfaceStats);
    c.note(libvirtrpc::kProcDomainInterfaceStats, &dom, &nic.Device);
    errors::Result<libvirtrpc::InterfaceStats> stats = errors::Error();
    if (w.confirmed) {
      Fill(k, w.stats.empty());  // the window may not have reached this device's call yet
      if (w.stats.empty()) return stopped(libvirtrpc::kProcDomainInterfaceStats);
      stats = w.stats.front().Wait();
      w.stats.pop_front();
    } else {
      Sent();
      stats = c.cli->DomainInterfaceStats(dom, nic.Device, limits.deadline);
    }
    --inFlight;
    if (!stats) {
      return errors::Wrap("get domain \"" + quotedName(dom.name) + "\" nic \"" + quotedName(nic.Device) +
                              "\" state failed,err:",
                          stats.error());
    }
    const libvirtrpc::InterfaceStats& s = stats.value();
    states.push_back(NicState{nic.Device, nic.Mac, s.rx_bytes, s.rx_packets, s.rx_errs, s.rx_drop, s.tx_bytes,
                              s.tx_packets, s.tx_errs, s.tx_drop});
  }
  if (!states.empty()) {  // a domain without devices has nothing to report
    auto& slot = result[*name];
    slot.insert(slot.end(), std::make_move_iterator(states.begin()), std::make_move_iterator(states.end()));
  }
  return {};
}

errors::Result<DomainsNicStates> Client::Gather::Run() {
  // The notes point into this gather's data: cleared on every way out.
  struct ClearNote {
    Client* c;
    ~ClearNote() { c->note(0); }
  } clear{&c};
  DomainsNicStates result;
  result.reserve(doms.size());
  for (size_t k = 0; k < doms.size(); ++k) {
    if (auto err = Domain(k, result)) return err;
    Fill(k + 1);
  }
  return result;
}

void Client::Gather::Keep() {
  std::unordered_map<std::string, KnownDomain> next;
  size_t bytes = 0;
  for (size_t k = 0; k < doms.size(); ++k) {
    Work& w = work[k];
    KnownDomain* reading = w.fresh ? &*w.fresh : nullptr;
    if (reading == nullptr && w.known != nullptr) {
      // Confirmed, or not reached: the last reading stands. It moves once;
      // a second listing of the same domain finds it gone.
      auto it = c.known.find(uuidKey(doms[k]));
      if (it != c.known.end() && &it->second == w.known) reading = &it->second;
    }
    if (reading == nullptr) continue;
    const size_t size = reading->xml.size();
    if (size > c.options.descriptionCacheBytes - bytes || next.count(uuidKey(doms[k])) != 0) continue;
    bytes += size;
    KnownDomain kept = std::move(*reading);
    if (reading != (w.fresh ? &*w.fresh : nullptr)) c.known.erase(uuidKey(doms[k]));
    next.emplace(uuidKey(doms[k]), std::move(kept));
  }
  c.known = std::move(next);
}

errors::Result<DomainsNicStates> Client::GetDomainsInterfacesStates(const GatherLimits& limits) {
  stats = {};
  auto domains = listDomains(limits);
  ++stats.callsSent;
  stats.maxInFlight = 1;
  if (!domains) return domains.error();
  Gather gather(*this, domains.value(), limits);
  auto result = gather.Run();
  gather.Keep();
  return result;
}

void Client::note(int32_t proc, const libvirtrpc::Domain* dom, const std::string* device) {
  std::lock_guard lock(noteMu);
  noteProc = proc;
  noteDom = dom;
  noteDevice = device;
  if (proc != 0) noteSince = std::chrono::steady_clock::now();
}

std::optional<Client::CallInProgress> Client::InProgress() const {
  std::lock_guard lock(noteMu);
  if (noteProc == 0) return std::nullopt;
  std::string what = libvirtrpc::ProcName(noteProc);
  if (noteDom != nullptr) what += " for domain \"" + quotedName(noteDom->name) + "\"";
  if (noteDevice != nullptr) what += " nic \"" + quotedName(*noteDevice) + "\"";
  return CallInProgress{std::move(what), std::chrono::steady_clock::now() - noteSince};
}

}  // namespace quorle::libvirt
