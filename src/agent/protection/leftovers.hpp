#pragma once

// Interfaces left pointing at the proxy while none should: after a crash or a kill
// while protection was on, after a restoration that failed, or on an adapter that was
// away when protection was switched off and has come back. Left alone, such an
// interface has no DNS at all.

#include <asio/awaitable.hpp>

#include "agent/application.hpp"

namespace vantrel::agent::protection {

// Restores every active non-VPN interface with a saved entry whose DNS still holds a
// proxy address. With `forget_settled`, the saved entry of an interface whose DNS no
// longer points at the proxy is removed (it has been put back some other way). Does
// nothing when the saved settings or the interfaces cannot be read.
[[nodiscard]] asio::awaitable<void> restore_saved_interfaces_on_proxy(const Application& app, bool forget_settled);

// At the application's start, once no proxy runs: restores every active non-VPN
// interface on the proxy that the agent evidently put there (it has a saved entry, or
// protection was on when the agent last ran): its saved settings, else DHCP. An
// interface on 127.0.0.1 without such evidence is the user's own resolver and stays.
[[nodiscard]] asio::awaitable<void> restore_after_unclean_end(const Application& app);

}  // namespace vantrel::agent::protection
