#pragma once

// The game subsystems of the launcher, built at set-up: the backend client,
// manifests, installs, Java runtimes, launches, game sessions and their
// re-attach, the update checker and the disk reclaim. Their commands are
// plugged into the dispatcher by each subsystem's own registration, which
// set-up calls once everything is built. Everything here lives as long as
// the application.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "ipc/app_states.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/keystore.hpp"
#include "shell/shell.hpp"

namespace tolvan::wiring {

struct SubsystemContext {
    shell::Shell& shell;
    Clock& clock;
    ipc::AppStates& states;
    ipc::Dispatcher& dispatcher;
    std::filesystem::path app_data;
    // The games' root when relocated; empty: the application data folder.
    std::filesystem::path content_root;
    // The recorded games folder refused at start, if any.
    std::optional<UnusableRoot> unusable_recorded_root;
    // The running program and its command line, for the self-update's install
    // root and restart; before_restart releases the single-instance lock,
    // after_failed_restart takes it back when the new program did not start.
    std::filesystem::path executable;
    std::vector<std::string> argv;
    std::function<void()> before_restart;
    std::function<void()> after_failed_restart;
    // The secret store of the sign-in; empty: the desktop's own.
    std::shared_ptr<platform::KeyStore> keystore;
};

class Subsystems {
public:
    // Fails when the backend client cannot be built (no pinning, no TLS).
    [[nodiscard]] static Result<std::unique_ptr<Subsystems>> create(const SubsystemContext& context);
    ~Subsystems();

    // Starts the background work of the start-up: clock-skew probe, disk
    // reclaim, update checker and, once the session is restored, the re-attach.
    void start();
    // The process is about to end (its destructors do not run): the last
    // writes of a run.
    void before_exit();
    // The deep link tolvan://auth/callback: starts the sign-in callback task.
    void on_oauth_callback(std::string code, std::string state);

    struct State;

private:
    explicit Subsystems(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace tolvan::wiring
