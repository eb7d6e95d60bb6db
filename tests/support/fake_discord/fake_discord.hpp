#pragma once

// A fake local Discord client: listens on `discord-ipc-<index>` in a given
// (temporary) folder, refuses a handshake with another client id, answers
// READY, records every SET_ACTIVITY and answers it by nonce. Behaviours for
// the failure paths: answer errors, close after the handshake, stall.
//
//   FakeDiscord peer(dir, "1180000000000000001");
//   ... client connects, sets an activity ...
//   peer.wait_for_commands(1);  peer.commands()[0]["args"]["activity"]

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::testing {

class FakeDiscord {
public:
    enum class Mode { Normal, ErrorOnSet, CloseAfterHandshake, StallHandshake, StallOnSet, Garbage };

    FakeDiscord(std::filesystem::path folder, std::string client_id, int index = 0);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    void set_mode(Mode mode) { m_mode = mode; }
    // Every SET_ACTIVITY command received, in order.
    std::vector<nlohmann::json> commands() const;
    // The activities received (null for a clear).
    std::vector<nlohmann::json> activities() const;
    int handshakes() const { return m_handshakes; }
    int refused_handshakes() const { return m_refused; }
    // Waits (bounded, 10 s) until at least `count` commands arrived.
    bool wait_for_commands(std::size_t count) const;

private:
    void run();
    void serve(int fd);

    std::filesystem::path m_path;
    std::string m_client_id;
    int m_listen = -1;
    std::atomic<Mode> m_mode{Mode::Normal};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_refused{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<nlohmann::json> m_commands;
    std::thread m_thread;
};

}  // namespace tolvan::testing
