#include <sys/stat.h>
// tolvan-cli: runs the launcher's set-up without a window (the headless shell)
// and invokes commands through the real dispatcher. Every event the program
// emits is printed as one JSON line {"event":NAME,"payload":...}, then the
// answer as {"answer":...} or {"error":...}. Exit status 0 on success, 1 on
// failure or time-out.
//
//   tolvan-cli invoke NAME [JSON] [--until EVENT[:FIELD=VALUE]] [--timeout SECONDS]
//
// --until keeps the program running after the answer until EVENT arrives (with
// payload member FIELD equal to VALUE when given); --timeout bounds the whole run.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "logs/log_buffers.hpp"
#include "shell/headless_shell.hpp"

using namespace tolvan;

namespace {

struct Options {
    std::string command;
    std::string args = "{}";
    std::optional<std::string> until_event;
    std::optional<std::string> until_field;
    std::optional<std::string> until_value;
    double timeout_s = 60;
};

class StderrSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        const std::string line = std::string(log::level_name(record.level)) + " " + std::string(record.target) + ": " +
                                 log::message_with_fields(record.message, record.fields) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

int usage() {
    std::cerr << "usage: tolvan-cli invoke NAME [JSON] [--until EVENT[:FIELD=VALUE]] [--timeout SECONDS]\n";
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "invoke") != 0) return std::nullopt;
    Options o;
    o.command = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--until" && i + 1 < argc) {
            std::string spec = argv[++i];
            const auto colon = spec.find(':');
            o.until_event = spec.substr(0, colon);
            if (colon != std::string::npos) {
                const std::string cond = spec.substr(colon + 1);
                const auto eq = cond.find('=');
                if (eq == std::string::npos) return std::nullopt;
                o.until_field = cond.substr(0, eq);
                o.until_value = cond.substr(eq + 1);
            }
        } else if (arg == "--timeout" && i + 1 < argc) {
            o.timeout_s = std::atof(argv[++i]);
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            o.args = arg;
        }
    }
    return o;
}

bool matches(const Options& o, std::string_view event, const nlohmann::ordered_json& payload) {
    if (!o.until_event || event != *o.until_event) return false;
    if (!o.until_field) return true;
    if (!payload.is_object() || !payload.contains(*o.until_field)) return false;
    const auto& v = payload[*o.until_field];
    return (v.is_string() ? v.get<std::string>() : tolvan::json::write(v)) == *o.until_value;
}

}  // namespace

int main(int argc, char** argv) {
    // The data folder is the player's alone, as in the launcher.
    ::umask(077);
    const auto options = parse(argc, argv);
    if (!options) return usage();

    std::mutex out_mutex;
    auto print = [&](const nlohmann::ordered_json& line) {
        std::lock_guard lock(out_mutex);
        std::cout << tolvan::json::write(line) << std::endl;
    };

    shell::HeadlessShell shell;
    SystemClock clock;
    // Log lines go to standard error, so standard output holds only JSON lines;
    // the ring feeds the log commands. The client writes no log file.
    const auto buffers = std::make_shared<logs::LogBuffers>();
    const char* filter_text = std::getenv("TOLVAN_LOG");
    log::install(log::Filter::parse(filter_text ? filter_text : "info").value_or(log::Filter::info()),
                 {std::make_shared<StderrSink>(), std::make_shared<logs::RingSink>(buffers)});

    app::ApplicationOptions app_options;
    app_options.register_scheme = false;
    app_options.log_buffers = buffers;
    app::Application application(shell, clock, app_options);
    application.attach();

    std::mutex state_mutex;
    bool answered = false;
    bool succeeded = false;
    bool event_seen = false;
    shell.set_event_observer([&](std::string_view event, const nlohmann::ordered_json& payload) {
        print({{"event", event}, {"payload", payload}});
        if (!matches(*options, event, payload)) return;
        std::lock_guard lock(state_mutex);
        event_seen = true;
        if (answered) shell.exit(succeeded ? 0 : 1);
    });

    shell.post([&] {
        ipc::Invocation call{options->command, options->args};
        shell.invoke_from_page(call, true, [&](ipc::Answer answer) {
            const bool ok = answer.kind == ipc::Answer::Kind::Ok;
            print(ok ? nlohmann::ordered_json{{"answer", answer.value}}
                     : nlohmann::ordered_json{{"error", answer.value}});
            std::lock_guard lock(state_mutex);
            answered = true;
            succeeded = ok;
            if (!options->until_event || event_seen || !ok) shell.exit(ok ? 0 : 1);
        });
    });

    // Detached: what it uses lives in this frame, which _Exit below never unwinds.
    rt::spawn_detached("cli-timeout", [&shell, &clock, &print, timeout = options->timeout_s] {
        clock.sleep_for(std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
        print({{"error", "tolvan-cli: time-out"}});
        shell.exit(1);
    });
    const int code = shell.run();
    std::cout.flush();
    // Command tasks and the time-out may still run: leave without unwinding them.
    std::_Exit(code);
}
