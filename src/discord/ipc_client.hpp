#pragma once

// The local Discord client's IPC: a Unix socket `discord-ipc-N` (N = 0..9)
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp. Each frame is a
// little-endian 32-bit opcode, a little-endian 32-bit length, then that many
// bytes of JSON. Every read and write has a deadline, so a peer that never
// answers cannot hang the caller.
//
//   auto client = TRY(IpcClient::connect("1180000000000000001", {}));
//   TRY(client->set_activity(activity_json));   // or std::nullopt to clear

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvan::discord {

namespace fs = std::filesystem;

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

inline constexpr std::chrono::milliseconds kIoDeadline{5000};
inline constexpr std::uint32_t kMaxFrameBytes = 64 * 1024;
inline constexpr int kSocketCount = 10;

// The folder holding the sockets, from the environment.
fs::path socket_folder();

std::string encode_frame(Opcode opcode, std::string_view payload);

struct Frame {
    std::uint32_t opcode = 0;
    std::string payload;
};

struct IpcOptions {
    std::optional<fs::path> folder;  // default: socket_folder()
    std::chrono::milliseconds deadline = kIoDeadline;
    int pid = 0;  // default: this process
};

class IpcClient {
public:
    // Tries discord-ipc-0..9 in order; the first whose listener runs as this
    // user (SO_PEERCRED) and answers the handshake with READY wins. A socket
    // of another user is skipped before anything is sent to it.
    [[nodiscard]] static Result<std::unique_ptr<IpcClient>> connect(const std::string& application_id,
                                                                    const IpcOptions& options);
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // SET_ACTIVITY with this process's id; no activity clears it. Waits for
    // the answer carrying the same nonce; an ERROR answer is a failure.
    [[nodiscard]] Result<void> set_activity(const std::optional<nlohmann::json>& activity);

    IpcClient(int fd, std::chrono::milliseconds deadline, int pid);

private:
    [[nodiscard]] Result<void> send(Opcode opcode, std::string_view payload);
    [[nodiscard]] Result<Frame> receive();

    int m_fd;
    std::chrono::milliseconds m_deadline;
    int m_pid;
    std::uint64_t m_next_nonce = 1;
};

}  // namespace tolvan::discord
