// Fuzzes everything the client reads from the daemon's stream through the
// Connection itself: framing (length words, packets cut across reads), the
// header checks, matching replies to calls by serial, dropping the reply of
// a call given up, ignoring keepalive and event packets, the error body and
// the ret decoder of each procedure the Connection offers, and the end of the
// stream. The input's layout is in testing/reply_fuzz_input.h: which calls
// are outstanding, under which serials, while the rest of the input arrives
// from the daemon's side of a socket pair, followed by its end.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/remote.h"
#include "platform/libvirtrpc/testing/reply_fuzz_input.h"

namespace {

using namespace quorle::libvirtrpc;

// The daemon's bytes are written before they are read, so they must fit in
// the socket's buffer.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  UniqueFd daemon(sv[1]);
  // The end of the stream ends every wait; the limit only guards the harness.
  Connection conn(UniqueFd(sv[0]), ConnectionOptions{.callTimeout = std::chrono::seconds(10)});
  const Domain dom{"vm", {}, 1};

  auto xml = conn.StartDomainGetXMLDesc(dom, 0);  // testing::kSerialXML
  { auto givenUp = conn.StartDomainInterfaceStats(dom, "vnet0"); }  // testing::kSerialGivenUp
  auto stats = conn.StartDomainInterfaceStats(dom, "vnet1");  // testing::kSerialStats

  const uint8_t* stream = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    ssize_t n = ::send(daemon.get(), stream, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    stream += n;
    left -= static_cast<size_t>(n);
  }
  ::shutdown(daemon.get(), SHUT_WR);

  switch (testing::kBlockingProcs[data[0] % 4]) {  // testing::kSerialBlocking
    case kProcAuthList: (void)conn.AuthList(); break;
    case kProcAuthPolkit: (void)conn.AuthPolkit(); break;
    case kProcConnectOpen: (void)conn.ConnectOpen("test:///default", 0); break;
    default: (void)conn.ConnectListAllDomains(1, 0); break;
  }
  (void)xml.Wait();
  (void)stats.Wait();
  return 0;
}
