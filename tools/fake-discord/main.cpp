// tolvan-fake-discord [client-id]
// Listens where the launcher looks for the local Discord client (the first
// free discord-ipc-N in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), refuses
// another application id as Discord does, and prints every activity the
// launcher sets, one line each, until interrupted.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config/build_settings.hpp"
#include "discord/ipc_client.hpp"
#include "fake_discord/fake_discord.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

std::string clock_text() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using tolvan::testing::FakeDiscord;
    const std::string client_id = argc > 1 ? argv[1] : tolvan::config::build::kDiscordAppId;
    const auto folder = tolvan::discord::socket_folder();

    // A socket already there (a real Discord client, or one left behind) keeps its index.
    std::unique_ptr<FakeDiscord> peer;
    int index = 0;
    for (; index < 10 && !peer; ++index) {
        try {
            peer = std::make_unique<FakeDiscord>(folder, client_id, index);
        } catch (const std::exception&) {}
    }
    if (!peer) {
        std::cerr << "tolvan-fake-discord: no free discord-ipc-N in " << folder << "\n";
        return 1;
    }
    std::cout << "Fake Discord client on " << (folder / ("discord-ipc-" + std::to_string(index - 1))).string()
              << " for application " << client_id << "\n";
    if (index > 1) std::cout << "Note: discord-ipc-0 is taken; the launcher talks to the first socket that answers.\n";
    std::cout << "Start the launcher (make run); each activity it sets is printed here. Ctrl-C ends.\n" << std::flush;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::size_t shown = 0;
    int handshakes = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (peer->handshakes() != handshakes) {
            handshakes = peer->handshakes();
            std::cout << clock_text() << " launcher connected (" << handshakes << ")\n" << std::flush;
        }
        const auto activities = peer->activities();
        for (; shown < activities.size(); ++shown) {
            const auto& activity = activities[shown];
            std::cout << clock_text() << " SET_ACTIVITY "
                      << (activity.is_null() ? std::string("(cleared)") : activity.dump()) << "\n"
                      << std::flush;
        }
    }
    return 0;
}
