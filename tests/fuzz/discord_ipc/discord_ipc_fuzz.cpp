// The local client's IPC framing on any bytes: the input is what the peer
// sends (frames of a little-endian opcode, length and JSON payload, or
// anything else), written into a socket pair before the launcher sets its
// activity. Pings are answered, other frames skipped, an answer with the
// command's nonce ends the exchange. Nothing may crash or hang past the read
// deadline, and a success needs an answer frame that carries the nonce.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discord/ipc_client.hpp"
#include "fuzz/driver/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvan;
    // More than the socket holds would block the writer: the reader's limits
    // are far below this anyway.
    if (size > 100'000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The peer says nothing more: a read past the input ends at once.
    ::shutdown(fds[1], SHUT_WR);

    constexpr int kPid = 7;
    discord::IpcClient client(fds[0], std::chrono::milliseconds(200), kPid);
    const nlohmann::json activity{{"details", "En jeu"}, {"state", "Vellmoor"}};
    const auto outcome = client.set_activity(activity);
    if (outcome) {
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        FUZZ_CHECK(bytes.find("7-1") != std::string_view::npos, "a success without an answer carrying the nonce");
    }
    ::close(fds[1]);
    return 0;
}
