#include "agent/registration/records.hpp"

#include "runtime/async.hpp"
#include "util/text.hpp"

namespace vantrel::agent::registration {

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

asio::awaitable<VoidResult> save_registration(const Application& app, DeviceRegistration registration) {
    auto save = [store = app.store(), registration = std::move(registration)] {
        return store.save_device_info(registration.ident, registration.device, registration.dns_server_url,
                                      registration.registration_server_url);
    };
    co_return co_await util::run_blocking(app.blocking_pool(), std::move(save));
}

bool holds_registration_of(const Application& app, const DeviceRegistration& checked) {
    const std::optional<DeviceRegistration>& current = app.cells.registration;
    return current && current->ident == checked.ident && current->device == checked.device;
}

}  // namespace vantrel::agent::registration
