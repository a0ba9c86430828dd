#pragma once

// What switching protection off, the captive-portal disabling and revocation share:
// knowing which interfaces hold something of ours, and putting those back.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::protection {

inline constexpr std::string_view kTarget = "vantrel_agent::agent::protection";

// Whether `names` lists `name`.
[[nodiscard]] bool lists(const std::vector<std::string>& names, const std::string& name);

// The names of the interfaces with saved original settings; none when the file holds
// none or cannot be read (`read_failed` then says so).
struct SavedNames {
    std::set<std::string> names;
    bool read_failed = false;
};
[[nodiscard]] asio::awaitable<SavedNames> saved_interface_names(const Application& app);

// Whether restoring the interface would undo something of ours: it has a saved entry,
// or its DNS points at the proxy. Restoring any other interface would reset the
// user's own settings to DHCP.
[[nodiscard]] asio::awaitable<bool> has_something_to_undo(const Application& app, const std::string& name,
                                                          const std::set<std::string>& saved);

// Restores, one after another, every name of `names` that is not a VPN and has
// something to undo. Outcomes are logged by the DNS manager and not examined.
[[nodiscard]] asio::awaitable<void> restore_what_is_ours(const Application& app, std::vector<std::string> names,
                                                         std::set<std::string> saved);

// Restores every interface of `names` at once; the outcomes in the order of `names`.
[[nodiscard]] asio::awaitable<std::vector<Result<bool>>> restore_at_once(const Application& app,
                                                                         std::vector<std::string> names);

// restore_at_once, with each interface's outcome logged under `target`: "✓ Restored DNS
// on …", "⚠ Partial restoration on …" or "❌ Failed to restore DNS on …: …".
[[nodiscard]] asio::awaitable<void> restore_at_once_and_report(const Application& app, std::vector<std::string> names,
                                                               std::string_view target);

// With nothing saved and nothing in the protected set, only an interface that still
// points at the proxy (a crash, an earlier failed restoration) can hold anything of
// ours: restores those among the active interfaces and leaves the others, static
// servers included, as the user has them.
[[nodiscard]] asio::awaitable<void> restore_interfaces_left_on_proxy(const Application& app);

}  // namespace vantrel::agent::protection
