/*
 * Takes a front-end call from its name to its answer. `invoke` looks the name up in the command
 * table and hands the call to `run`, on the calling thread or on a task of `m_commands`. `run`
 * decodes the arguments, copies the body out of the map under `m_mutex`, calls it and turns its
 * result into an Answer. Calls turned down before the body is looked up get plain text; a missing,
 * failing or throwing body gives an error payload. A body must be registered before the first call
 * that needs it.
 */
#include "ipc/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/error_json.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::ipc";

// The reader's texts carry a position into the argument text; the bridge's
// texts are about the value alone.
std::string without_position(const LauncherError& error) {
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    const auto* json_error = error.as<errors::Json>();
    return std::regex_replace(json_error ? json_error->text : error.display(), suffix, "");
}

// Makes sure a resolver runs once, whatever happens to the call.
class OnceResolver {
public:
    explicit OnceResolver(Resolver resolve) : m_resolve(std::move(resolve)) {}
    void operator()(Answer answer) {
        // `exchange` returns the old flag, so of two threads answering at once one sees false and
        // goes on. The flag is set before the resolver runs: a resolver that throws counts as
        // used.
        if (m_done.exchange(true)) {
            log::error(kTarget, "resolver consumed");
            return;
        }
        m_resolve(std::move(answer));
    }

private:
    Resolver m_resolve;
    std::atomic<bool> m_done{false};
};

// `e` must not be null; rethrowing is the way to get back at the type of a stored exception.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

std::string bridge_reply_text(const Answer& answer) {
    try {
        return json::write(nlohmann::ordered_json{{"ok", answer.kind == Answer::Kind::Ok}, {"value", answer.value}}, -1,
                           true);
    } catch (const std::exception& e) {
        log::error(kTarget, "answer could not be serialised", {{"error", e.what()}});
        // The exception's own text takes the value's place, so the page still gets a reply of the
        // usual shape.
        return json::write(nlohmann::ordered_json{{"ok", false}, {"value", e.what()}}, -1, true);
    }
}

Answer Answer::failed(const LauncherError& error) { return {Kind::Failed, error::serialize(error)}; }

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
// The command comes first here and in `missing_key_text`, the key first in the two others; all are
// string views, so swapped arguments would compile.
std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string state_not_managed_text(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command);
}

// ---- Dispatcher --------------------------------------------------------------

Dispatcher::~Dispatcher() { finish_commands(); }

// Runs again from the destructor when the owner has already called it.
void Dispatcher::finish_commands() { m_commands.stop_and_join(); }

void Dispatcher::set_body(std::string_view name, Body body) {
    std::lock_guard lock(m_mutex);
    // `try_emplace` leaves an existing entry alone, so the first body survives the throw.
    if (!m_bodies.try_emplace(std::string(name), std::move(body)).second)
        throw std::logic_error(fmt::format("command {} registered twice", name));
}

void Dispatcher::handle(const Invocation& call, Resolver resolve) {
    // Shared because the resolver is needed on both paths: inside `invoke` and, for an unknown
    // name, here. `invoke` returns false before it touches its resolver, so the two never both
    // answer.
    auto shared = std::make_shared<Resolver>(std::move(resolve));
    if (!invoke(call, [shared](Answer a) { (*shared)(std::move(a)); }))
        (*shared)(Answer::refused(not_found_text(call.name)));
}

bool Dispatcher::invoke(const Invocation& call, Resolver resolve) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    // OnceResolver holds an atomic and cannot be copied, while a std::function needs a copyable
    // target. The shared pointer gives all copies of `answer` the same flag.
    auto once = std::make_shared<OnceResolver>(std::move(resolve));
    Resolver answer = [once](Answer a) { (*once)(std::move(a)); };
    if (spec->mode == Mode::S) {
        run(*spec, call, answer);
    } else {
        // The call is captured by copy because the caller's Invocation may be gone when the task
        // runs. `spec` stays a pointer and must outlive the task.
        m_commands.spawn("cmd " + std::string(spec->name), [this, spec, call, answer](std::stop_token stop) {
            try {
                run(*spec, call, answer, std::move(stop));
            } catch (...) {
                // Reached by throws outside the body, such as from decoding or the resolver. If
                // the resolver had already been called, this second answer is just logged.
                answer(Answer::failed(error::internal("command failed unexpectedly")));
            }
        });
    }
    return true;
}

std::optional<std::string> Dispatcher::decode_args(const CommandSpec& spec, const Invocation& call,
                                                   std::any& args) const {
    // Starts as an empty object, which is what gets decoded for empty argument text or for a bytes
    // payload to a command without arguments.
    json::Value object;
    object.type = json::Value::Type::Object;
    if (call.raw_bytes) {
        if (!spec.args.empty()) return bytes_payload_text(spec.name, spec.args.front().key);
    } else if (!call.args_json.empty()) {
        auto parsed = json::parse(call.args_json);
        if (!parsed) {
            // Text that does not parse belongs to no key, so the first declared one is blamed, or
            // "args" when the command declares none.
            const std::string_view key = spec.args.empty() ? std::string_view("args") : spec.args.front().key;
            return invalid_args_text(key, spec.name, without_position(parsed.error()));
        }
        object = std::move(*parsed);
    }
    // A refusal without an error means the key was absent; with one, the key was there but its
    // value did not fit.
    if (auto refused = spec.decode(object, args)) {
        if (!refused->error) return missing_key_text(spec.name, refused->key);
        return invalid_args_text(refused->key, spec.name, without_position(*refused->error));
    }
    // Checked after the arguments, so a call with both a bad argument and an unmanaged state
    // reports the argument.
    for (std::string_view key : spec.states)
        if (!m_states.has(key)) return state_not_managed_text(key, spec.name);
    if (spec.takes_window && call.window_label.empty()) return std::string(not_a_window_text);
    return std::nullopt;
}

void Dispatcher::run(const CommandSpec& spec, const Invocation& call, const Resolver& resolve,
                     std::stop_token stop) const {
    std::any args;
    if (auto refused = decode_args(spec, call, args)) {
        resolve(Answer::refused(std::move(*refused)));
        return;
    }
    Body body;
    {
        // The body is copied so that it runs with the lock released; a long command then holds up
        // neither other calls nor a registration.
        std::lock_guard lock(m_mutex);
        if (auto it = m_bodies.find(spec.name); it != m_bodies.end()) body = it->second;
    }
    if (!body) {
        resolve(Answer::failed(error::internal("commande pas encore disponible : " + std::string(spec.name))));
        return;
    }
    // Owns the decoded arguments and dies when `run` returns, so a body must not keep references
    // to them.
    const CommandCall command(spec, std::move(args), m_states, call.window_label, std::move(stop));
    // A placeholder that lets `result` outlive the try block; both the normal and the throwing
    // path overwrite it.
    Result<nlohmann::ordered_json> result = fail(error::internal("command did not run"));
    try {
        result = body(command);
    } catch (...) {
        const std::string what = exception_text(std::current_exception());
        log::error(kTarget, "a command body panicked", {{"command", spec.name}, {"payload", what}});
        result = fail(error::internal(fmt::format("command {} failed unexpectedly: {}", spec.name, what)));
    }
    if (result) resolve(Answer::ok(std::move(*result)));
    else resolve(Answer::failed(result.error()));
}

}  // namespace tolvan::ipc
