#include "self_update/self_check.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/rt.hpp"
#include "core/text.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::size_t kKeptOutput = 300;

std::string text_of(const LauncherError& error) {
    if (const auto* runtime = error.as<errors::Runtime>()) return runtime->text;
    return error::detail_text(error);
}

// Reads a pipe to its end, keeping the first bytes: a program that writes
// while starting (GTK warnings, the loader's error) never blocks or dies on
// a closed pipe.
void drain(platform::PipeReader& reader, std::string& kept) {
    std::array<char, 4096> buffer{};
    for (;;) {
        auto got = reader.read(buffer);
        if (!got || *got == 0) return;
        if (kept.size() < kKeptOutput) kept.append(buffer.data(), std::min(*got, kKeptOutput - kept.size()));
    }
}

}  // namespace

Result<void> run_self_check(platform::ProcessSpawner& spawner, platform::ProcessTable& processes, Clock& clock,
                            const std::filesystem::path& program, Clock::Duration limit) {
    platform::SpawnRequest request;
    request.program = program;
    request.args = {"--self-check"};
    request.working_dir = program.parent_path();
    auto spawned = spawner.spawn(request);
    if (!spawned) return fail(error::runtime("le programme ne se lance pas : " + text_of(spawned.error())));
    std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
    const auto pid = child->pid();
    const auto started = processes.start_time(pid);

    std::string out_kept;
    std::string err_kept;
    auto out = rt::spawn_blocking(
        "self-check-out", [&, reader = std::shared_ptr<platform::PipeReader>(child->take_stdout())](std::stop_token) {
            if (reader) drain(*reader, out_kept);
        });
    auto err = rt::spawn_blocking(
        "self-check-err", [&, reader = std::shared_ptr<platform::PipeReader>(child->take_stderr())](std::stop_token) {
            if (reader) drain(*reader, err_kept);
        });
    std::mutex mutex;
    std::condition_variable_any ended;
    std::optional<Result<platform::ExitStatus>> status;
    auto waiter = rt::spawn_blocking("self-check-wait", [&](std::stop_token) {
        auto done = child->wait();
        std::lock_guard lock(mutex);
        status = std::move(done);
        ended.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock lock(mutex);
        finished = clock.wait_until(lock, ended, clock.now() + limit, {}, [&] { return status.has_value(); });
    }
    // Its whole group goes, so nothing it started holds the pipes open.
    // Until it is waited for, its pid cannot be another process's: a start
    // time not read at the spawn is read now.
    if (!finished) {
        if (const auto group_start = started ? started : processes.start_time(pid))
            processes.kill_group(pid, *group_start);
    }
    waiter.join();
    out.join();
    err.join();
    if (!finished) return fail(error::runtime("le programme ne s'est pas arrêté à temps"));
    if (!*status) return fail(error::runtime("attente du programme : " + text_of(status->error())));
    const auto& exit = **status;
    if (exit.code == 0 && !exit.signaled) return {};
    std::string why = exit.signaled ? "le programme s'est arrêté sur le signal " + std::to_string(exit.code - 128)
                                    : "le programme s'est arrêté avec le code " + std::to_string(exit.code);
    // The first line it wrote says why (the loader names the missing library).
    const auto said = trim_ascii(std::string_view(err_kept).substr(0, err_kept.find('\n')));
    if (!said.empty()) why += " : " + std::string(said);
    return fail(error::runtime(why));
}

}  // namespace tolvan::self_update
