// libFuzzer target: any byte string given to parseDomain yields a Domain or
// an error, never a crash, a hang or undefined behaviour; a success always
// has the root <domain>.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/libvirt/libvirt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto domain = quorle::libvirt::parseDomain(xml);
  if (domain && domain->XMLName != "domain") std::abort();
  return 0;
}
