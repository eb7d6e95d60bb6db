#pragma once

// The command dispatcher: every call of the front end into the program. It
// finds the command by exact name, decodes its arguments in table order,
// checks the injected states and runs the body, at once (mode S, on the
// calling thread) or on a task of its own (mode A). Every call it accepts is
// answered exactly once, also when a body throws. The mode-A tasks are the
// dispatcher's: destroying it (or finish_commands()) waits for them.
//
// Bodies are plugged in at set-up by the subsystems that own them, each
// under its command's declaration, taking the decoded arguments:
//   dispatcher.on<cmd::ManifestFetchVerify>([&](const TenantChannelArgs& args, const CommandCall&) {
//       return manifest_fetch_verify(backend, args.tenant, args.channel);
//   });
// Each command is registered once; a command without a body answers an
// `internal` error.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "ipc/app_states.hpp"
#include "ipc/command_table.hpp"

namespace tolvan::ipc {

// One call as the bridge delivers it.
struct Invocation {
    std::string name;
    // The argument object as JSON text; empty means {}.
    std::string args_json;
    // The bridge received raw bytes instead of a JSON object.
    bool raw_bytes = false;
    // Label of the calling window; empty when the caller is not a window's main web view.
    std::string window_label = "main";
};

// What a call answers.
struct Answer {
    enum class Kind { Ok, Failed, Refused };
    Kind kind = Kind::Ok;
    // Ok: the result. Failed: the LauncherErrorPayload object. Refused: the
    // bridge's plain text (decoding failures, unknown names).
    nlohmann::ordered_json value;

    static Answer ok(nlohmann::ordered_json v) { return {Kind::Ok, std::move(v)}; }
    static Answer refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    // Turns the error into its payload (and logs it as the payload's builder does).
    static Answer failed(const LauncherError& error);
};

// The text the bridge hands back to the page: {"ok": bool, "value": ...},
// non-ASCII escaped, invalid UTF-8 replaced by U+FFFD. When the value still
// cannot be written, the call is refused with the writer's text.
std::string bridge_reply_text(const Answer& answer);

// Receives the answer; called once, on the calling thread (mode S or refusals)
// or on the command's task thread (mode A).
using Resolver = std::function<void(Answer)>;

// One call, its arguments decoded into the command's argument struct.
class CommandCall {
public:
    CommandCall(const CommandSpec& spec, std::any args, AppStates& states, std::string window_label,
                std::stop_token stop = {})
        : m_spec(spec),
          m_args(std::move(args)),
          m_states(states),
          m_window_label(std::move(window_label)),
          m_stop(std::move(stop)) {}

    const CommandSpec& spec() const { return m_spec; }
    AppStates& states() const { return m_states; }
    const std::string& window_label() const { return m_window_label; }
    // Requested when the dispatcher's owner ends the running commands: a body
    // that waits ends its wait on it.
    std::stop_token stop_token() const { return m_stop; }
    // The arguments; `Args` is the argument struct of the command's declaration.
    template <typename Args>
    const Args& args() const {
        return std::any_cast<const Args&>(m_args);
    }

private:
    const CommandSpec& m_spec;
    std::any m_args;
    AppStates& m_states;
    std::string m_window_label;
    std::stop_token m_stop;
};

using Body = std::function<Result<nlohmann::ordered_json>(const CommandCall&)>;

class Dispatcher {
public:
    explicit Dispatcher(AppStates& states) : m_states(states) {}
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Plugs in the body of command `C` (a declaration of `cmd`). The body
    // takes (const C::Args&, const CommandCall&); a command without arguments
    // may take the call alone. A command has one body: a second registration
    // is a fault of the set-up and throws std::logic_error, the first body
    // staying in place.
    template <typename C, typename F>
    void on(F body) {
        using Args = typename C::Args;
        set_body(C::name, [body = std::move(body)](const CommandCall& call) -> Result<nlohmann::ordered_json> {
            if constexpr (std::is_invocable_v<const F&, const Args&, const CommandCall&>) {
                return body(call.template args<Args>(), call);
            } else {
                static_assert(std::is_same_v<Args, NoArgs>, "the body must take the command's arguments");
                return body(call);
            }
        });
    }

    // Returns false, without answering, when the name is not a command.
    bool invoke(const Invocation& call, Resolver resolve);
    // Same, answering an unknown name with "Command NAME not found".
    void handle(const Invocation& call, Resolver resolve);
    // Asks the commands running on tasks of their own to stop (their
    // CommandCall's stop token) and waits for them, answers given. The owner
    // calls it before what the bodies use goes.
    void finish_commands();

private:
    void set_body(std::string_view name, Body body);
    std::optional<std::string> decode_args(const CommandSpec& spec, const Invocation& call, std::any& args) const;
    void run(const CommandSpec& spec, const Invocation& call, const Resolver& resolve, std::stop_token stop = {}) const;

    AppStates& m_states;
    mutable std::mutex m_mutex;
    std::map<std::string, Body, std::less<>> m_bodies;
    // Mode-A commands; last, so they end before the rest of the dispatcher goes.
    rt::TaskGroup m_commands;
};

// Texts of the bridge's refusals.
std::string not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view key, std::string_view command);
inline constexpr std::string_view not_a_window_text = "current webview is not a WebviewWindow";

}  // namespace tolvan::ipc
