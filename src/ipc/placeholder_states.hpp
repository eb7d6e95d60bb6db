#pragma once

// Small stand-ins for the managed states of subsystems that are not built yet,
// each holding only what its neighbours' contracts promise. Each subsystem
// replaces its stand-in by pointing the alias in app_states.hpp at its own type.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/rt.hpp"

namespace tolvan::ipc::placeholder {

class ApiState {};
class PkceFlowState {};
class KeyCache {};
class InstallControl {};

// Running games keyed by slug; entries with a process id count as running.
class ActiveGames {
public:
    std::vector<std::pair<std::string, std::uint32_t>> list_live();
    void unregister(const std::string& slug);

private:
    std::mutex m_mutex;
    std::map<std::string, std::uint32_t> m_games;
};

}  // namespace tolvan::ipc::placeholder
