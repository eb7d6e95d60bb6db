/*
 * Keeps a stop source per tenant and hands out a registration holding a copy; both share one stop
 * state, so a cancel raised through the map reaches the install's token. A cancelled tenant stays
 * registered until release. Registrations point back at the control, which must outlive them.
 */
#include "runtime/preparation/install_control.hpp"

#include "core/log.hpp"

namespace tolvan::runtime::preparation {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::install_control";
}

InstallRegistration::InstallRegistration(InstallRegistration&& other) noexcept
    : m_control(other.m_control), m_tenant(std::move(other.m_tenant)), m_flag(std::move(other.m_flag)) {
    // The moved-from object's destructor then finds null and leaves the entry to the new owner.
    other.m_control = nullptr;
}

InstallRegistration::~InstallRegistration() { release(); }

void InstallRegistration::release() {
    if (m_control == nullptr) return;
    m_control->release(m_tenant, m_flag);
    // Makes a later call, such as the destructor's, do nothing.
    m_control = nullptr;
}

InstallRegistration InstallControl::register_install(const std::string& tenant) {
    std::stop_source flag;
    {
        std::lock_guard lock(m_mutex);
        m_flags.insert_or_assign(tenant, flag);
    }
    return InstallRegistration(this, tenant, flag);
}

bool InstallControl::request_cancel(std::string_view tenant) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(tenant);
    if (it == m_flags.end()) return false;
    // Stop callbacks run inside this call with m_mutex held, so none may call back into this
    // control.
    it->second.request_stop();
    log::info(kTarget, "install cancellation requested", {{"slug", tenant}});
    return true;
}

bool InstallControl::is_registered(std::string_view tenant) const {
    std::lock_guard lock(m_mutex);
    return m_flags.contains(tenant);
}

bool InstallControl::any_registered() const {
    std::lock_guard lock(m_mutex);
    return !m_flags.empty();
}

std::optional<std::string> InstallControl::any_tenant() const {
    std::lock_guard lock(m_mutex);
    if (m_flags.empty()) return std::nullopt;
    // First in key order, not oldest: with "b" registered before "a", this answers "a".
    return m_flags.begin()->first;
}

void InstallControl::release(const std::string& tenant, const std::stop_source& flag) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(tenant);
    // Only this install's own flag: a newer install of the tenant keeps its entry.
    if (it != m_flags.end() && it->second == flag) m_flags.erase(it);
}

}  // namespace tolvan::runtime::preparation
