#pragma once

// One cancel flag per tenant for the installs started by `game_install`. The
// install task registers a fresh flag before it works and releases it when it
// ends; `game_install_cancel` raises it; the install only reads it (through
// the stop token it is given) at its test points. A raised flag is never
// lowered: every install gets a new one.
//
// Thread-safe: the lock is held only for one lookup, insert or removal.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvan::runtime::preparation {

class InstallControl;

// The registration of one install. Releasing it (explicitly or on
// destruction) removes the tenant's entry only while it still holds this
// install's own flag, so an older install ending never strips a newer one of
// its cancellation.
class InstallRegistration {
public:
    InstallRegistration(InstallRegistration&& other) noexcept;
    InstallRegistration& operator=(InstallRegistration&&) = delete;
    InstallRegistration(const InstallRegistration&) = delete;
    ~InstallRegistration();

    // What the install reads; stop_requested() once the flag is raised.
    std::stop_token token() const { return m_flag.get_token(); }
    void release();

private:
    friend class InstallControl;
    InstallRegistration(InstallControl* control, std::string tenant, std::stop_source flag)
        : m_control(control), m_tenant(std::move(tenant)), m_flag(std::move(flag)) {}
    InstallControl* m_control;
    std::string m_tenant;
    std::stop_source m_flag;
};

class InstallControl {
public:
    // Creates an unset flag for `tenant`, replacing an earlier install's entry
    // (whose own copy of its flag stays with it).
    InstallRegistration register_install(const std::string& tenant);
    // Raises the tenant's flag and logs INFO "install cancellation requested";
    // without an entry nothing happens. Answers whether a flag was raised.
    bool request_cancel(std::string_view tenant);
    bool is_registered(std::string_view tenant) const;
    // Whether any install or repair runs.
    bool any_registered() const;
    // The tenant of one install, repair or launch under way, if any.
    std::optional<std::string> any_tenant() const;

private:
    friend class InstallRegistration;
    void release(const std::string& tenant, const std::stop_source& flag);

    mutable std::mutex m_mutex;
    std::map<std::string, std::stop_source, std::less<>> m_flags;
};

}  // namespace tolvan::runtime::preparation
