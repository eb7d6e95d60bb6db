#include "ipc/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <regex>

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

bool is_optional(ArgType type) {
    switch (type) {
        case ArgType::OptText:
        case ArgType::OptU16:
        case ArgType::OptU32:
        case ArgType::OptU64:
        case ArgType::OptJson: return true;
        default: return false;
    }
}

Result<void> check_type(const ArgSpec& arg, const json::Value& v) {
    switch (arg.type) {
        case ArgType::Text:
        case ArgType::OptText: {
            std::string s;
            return json::decode_into(v, s);
        }
        case ArgType::Bool: {
            bool b = false;
            return json::decode_into(v, b);
        }
        case ArgType::OptU16: {
            std::uint16_t n = 0;
            return json::decode_into(v, n);
        }
        case ArgType::OptU32: {
            std::uint32_t n = 0;
            return json::decode_into(v, n);
        }
        case ArgType::OptU64: {
            std::uint64_t n = 0;
            return json::decode_into(v, n);
        }
        case ArgType::Bytes: {
            std::vector<std::uint8_t> bytes;
            return json::decode_into(v, bytes);
        }
        case ArgType::TextList: {
            std::vector<std::string> texts;
            return json::decode_into(v, texts);
        }
        case ArgType::Object:
            if (!v.is_object()) return fail(json::invalid_type(v, arg.object_name));
            return {};
        case ArgType::OptJson: return {};
    }
    return {};
}

// Makes sure a resolver runs once, whatever happens to the call.
class OnceResolver {
public:
    explicit OnceResolver(Resolver resolve) : m_resolve(std::move(resolve)) {}
    void operator()(Answer answer) {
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
std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string state_not_managed_text(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command);
}

// ---- CommandCall -------------------------------------------------------------

const json::Value* CommandCall::value(std::string_view key) const {
    const json::Value* v = m_args.is_object() ? m_args.find(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
}

std::string CommandCall::text(std::string_view key) const {
    const json::Value* v = value(key);
    return v && v->is_string() ? v->text : std::string();
}

std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
    const json::Value* v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
}

bool CommandCall::boolean(std::string_view key) const {
    const json::Value* v = value(key);
    return v && v->type == json::Value::Type::Bool && v->boolean;
}

std::optional<std::uint64_t> CommandCall::opt_number(std::string_view key) const {
    const json::Value* v = value(key);
    std::uint64_t n = 0;
    if (!v || !json::decode_into(*v, n)) return std::nullopt;
    return n;
}

std::vector<std::uint8_t> CommandCall::bytes(std::string_view key) const {
    std::vector<std::uint8_t> out;
    if (const json::Value* v = value(key); !v || !json::decode_into(*v, out)) out.clear();
    return out;
}

std::vector<std::string> CommandCall::texts(std::string_view key) const {
    std::vector<std::string> out;
    if (const json::Value* v = value(key); !v || !json::decode_into(*v, out)) out.clear();
    return out;
}

// ---- Dispatcher --------------------------------------------------------------

Dispatcher::~Dispatcher() { finish_commands(); }

void Dispatcher::finish_commands() { m_commands.stop_and_join(); }

Body Dispatcher::body(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_bodies.find(name);
    return found == m_bodies.end() ? Body{} : found->second;
}

bool Dispatcher::set_body(std::string_view name, Body body) {
    if (!find_command(name)) return false;
    std::lock_guard lock(m_mutex);
    m_bodies[std::string(name)] = std::move(body);
    return true;
}

bool Dispatcher::set_arg_decoder(std::string_view command, std::string_view key, ArgDecoder decoder) {
    if (!find_command(command)) return false;
    std::lock_guard lock(m_mutex);
    m_decoders[std::string(command) + "/" + std::string(key)] = std::move(decoder);
    return true;
}

void Dispatcher::handle(const Invocation& call, Resolver resolve) {
    auto shared = std::make_shared<Resolver>(std::move(resolve));
    if (!invoke(call, [shared](Answer a) { (*shared)(std::move(a)); }))
        (*shared)(Answer::refused(not_found_text(call.name)));
}

bool Dispatcher::invoke(const Invocation& call, Resolver resolve) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    auto once = std::make_shared<OnceResolver>(std::move(resolve));
    Resolver answer = [once](Answer a) { (*once)(std::move(a)); };
    if (spec->mode == Mode::S) {
        run(*spec, call, answer);
    } else {
        m_commands.spawn("cmd " + std::string(spec->name), [this, spec, call, answer](std::stop_token stop) {
            try {
                run(*spec, call, answer, std::move(stop));
            } catch (...) {
                answer(Answer::failed(error::internal("command failed unexpectedly")));
            }
        });
    }
    return true;
}

std::optional<std::string> Dispatcher::decode_args(const CommandSpec& spec, const Invocation& call,
                                                   json::Value& args) const {
    if (call.raw_bytes) {
        if (!spec.args.empty()) return bytes_payload_text(spec.name, spec.args.front().key);
    } else if (!call.args_json.empty()) {
        auto parsed = json::parse(call.args_json);
        if (!parsed) {
            const std::string_view key = spec.args.empty() ? std::string_view("args") : spec.args.front().key;
            return invalid_args_text(key, spec.name, without_position(parsed.error()));
        }
        args = std::move(*parsed);
    }
    for (const ArgSpec& arg : spec.args) {
        const json::Value* v = args.is_object() ? args.find(arg.key) : nullptr;
        if (!v) {
            if (is_optional(arg.type)) continue;
            return missing_key_text(spec.name, arg.key);
        }
        if (v->is_null() && is_optional(arg.type)) continue;
        if (auto checked = check_type(arg, *v); !checked)
            return invalid_args_text(arg.key, spec.name, without_position(checked.error()));
        ArgDecoder decoder;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_decoders.find(std::string(spec.name) + "/" + std::string(arg.key)); it != m_decoders.end())
                decoder = it->second;
        }
        if (decoder) {
            if (auto checked = decoder(*v); !checked)
                return invalid_args_text(arg.key, spec.name, without_position(checked.error()));
        }
    }
    for (std::string_view key : spec.states)
        if (!m_states.has(key)) return state_not_managed_text(key, spec.name);
    if (spec.takes_window && call.window_label.empty()) return std::string(not_a_window_text);
    return std::nullopt;
}

void Dispatcher::run(const CommandSpec& spec, const Invocation& call, const Resolver& resolve,
                     std::stop_token stop) const {
    json::Value args;
    args.type = json::Value::Type::Object;
    if (auto refused = decode_args(spec, call, args)) {
        resolve(Answer::refused(std::move(*refused)));
        return;
    }
    Body body;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_bodies.find(spec.name); it != m_bodies.end()) body = it->second;
    }
    if (!body) {
        resolve(Answer::failed(error::internal("commande pas encore disponible : " + std::string(spec.name))));
        return;
    }
    const CommandCall command(spec, std::move(args), m_states, call.window_label, std::move(stop));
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
