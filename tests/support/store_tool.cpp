// A test driver for the device data store, run as separate processes by the
// end-to-end tests to show that processes sharing the file lose no change and that a
// process killed mid-save never leaves a partial file.
//
//   vantrel-store-tool cycles <program-data> <name-prefix> <count>
//       <count> load-change-save cycles, each adding one interface entry.
//   vantrel-store-tool churn <program-data> <count>
//       <count> whole-file saves of records of changing size (to be killed at random).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/storage.hpp"
#include "util/text.hpp"

using vantrel::registry::DeviceStore;
using vantrel::registry::OriginalDnsSettings;
using vantrel::registry::StorageData;

namespace {

int usage() {
    std::fputs("usage: vantrel-store-tool cycles <program-data> <prefix> <count> | churn <program-data> <count>\n",
               stderr);
    return 2;
}

int run_cycles(const DeviceStore& store, const std::string& prefix, long count) {
    for (long i = 0; i < count; ++i) {
        const OriginalDnsSettings settings{
            .ipv4_dns = {"10.0.0." + std::to_string(i % 250)}, .ipv6_dns = {}, .is_dhcp = false};
        if (auto saved = store.save_original_dns_settings(prefix + "-" + std::to_string(i), settings); !saved) {
            std::fprintf(stderr, "cycle %ld failed: %s\n", i, saved.error().display().c_str());
            return 1;
        }
    }
    return 0;
}

int run_churn(const DeviceStore& store, long count) {
    for (long i = 0; i < count; ++i) {
        StorageData data;
        data.ident = "churn-" + std::to_string(i);
        data.original_dns_settings.emplace();
        // Sizes from a few hundred bytes to some hundred kilobytes, so a kill can land mid-write.
        const long entries = 1 + (i * 7919) % 2000;
        for (long e = 0; e < entries; ++e) {
            (*data.original_dns_settings)["Interface " + std::to_string(e)] = OriginalDnsSettings{
                .ipv4_dns = {"192.0.2.1", "192.0.2.2"}, .ipv6_dns = {"2001:db8::1"}, .is_dhcp = false};
        }
        if (auto saved = store.save_storage_data(data); !saved) {
            std::fprintf(stderr, "save %ld failed: %s\n", i, saved.error().display().c_str());
            return 1;
        }
        std::printf("saved %ld\n", i);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string mode = argv[1];
    const DeviceStore store(vantrel::util::path_from_utf8(argv[2]));
    if (mode == "cycles" && argc == 5) return run_cycles(store, argv[3], std::strtol(argv[4], nullptr, 10));
    if (mode == "churn" && argc == 4) return run_churn(store, std::strtol(argv[3], nullptr, 10));
    return usage();
}
