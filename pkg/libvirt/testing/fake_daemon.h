// The in-process fake daemon for tests of code built on the hypervisor
// client: they script the daemon's replies (errors, hangs, dropped
// connections, malformed replies) and count its calls through this header
// alone, without naming the protocol layer beneath the client.
#pragma once

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"

namespace quorle::libvirt::testing {

using libvirtrpc::testing::Call;
using libvirtrpc::testing::DomainXML;
using libvirtrpc::testing::EncodeInterfaceStatsRet;
using libvirtrpc::testing::FakeDaemon;
using libvirtrpc::testing::FakeDomain;
using libvirtrpc::testing::FakeNic;
using libvirtrpc::testing::Handler;
using libvirtrpc::testing::MakeDomain;
using libvirtrpc::testing::MakeDomainWithXML;
using libvirtrpc::testing::Reply;

// The daemon calls a client makes, by procedure number (what Call::proc
// holds), and their names as the client's errors give them.
using libvirtrpc::kProcAuthList;
using libvirtrpc::kProcConnectClose;
using libvirtrpc::kProcConnectListAllDomains;
using libvirtrpc::kProcConnectOpen;
using libvirtrpc::kProcDomainGetXMLDesc;
using libvirtrpc::kProcDomainInterfaceStats;
using libvirtrpc::ProcName;

}  // namespace quorle::libvirt::testing
