#pragma once

#include <memory>

#include "dns/manager.hpp"

namespace vantrel::dns {

// The DNS manager of the running agent: dnsproxy.exe supervised as a child process,
// netsh and PowerShell as system tools, the device data file under PROGRAMDATA, and
// the system's adapter list for the VPN test. The application object owns one; the
// service's final clean-up and the uninstall command build their own.
[[nodiscard]] std::unique_ptr<DnsManager> make_dns_manager();

}  // namespace vantrel::dns
