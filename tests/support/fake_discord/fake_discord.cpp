/*
 * Plays the Discord side of the local IPC socket on one background thread, which accepts a
 * connection, serves it until it ends, and only then accepts the next. A connection must open with
 * a valid handshake; after that, each SET_ACTIVITY is recorded and then answered according to the
 * mode. The test's thread reads the recorded commands under the mutex and can wait on the
 * condition variable for more, while mode, counters and stop flag are atomics. Blocking waits on
 * the sockets are cut into short polls so that the destructor can end the thread.
 */
#include "fake_discord/fake_discord.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "discord/ipc_client.hpp"

namespace tolvan::testing {
namespace {

using Json = nlohmann::json;
// The longest an idle poll sleeps before its loop looks at the stop flag again, and so roughly
// what the destructor may have to wait.
constexpr int kPollMs = 20;

// Reads exactly `size` bytes unless the peer closes or the fake stops.
bool read_exact(int fd, char* out, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size) {
        if (stop) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll only leads back to the stop check; bytes already read
        // stay counted in `done`.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A frame is an 8-byte header, opcode then payload length, both little-endian, followed by the
// payload. The bytes 01 00 00 00 10 00 00 00 mean opcode 1 with 16 bytes to follow. False means
// the connection is finished with.
bool read_frame(int fd, std::uint32_t& opcode, std::string& payload, const std::atomic<bool>& stop) {
    unsigned char header[8];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 8, stop)) return false;
    const auto le32 = [&](int at) {
        return static_cast<std::uint32_t>(header[at]) | (static_cast<std::uint32_t>(header[at + 1]) << 8) |
               (static_cast<std::uint32_t>(header[at + 2]) << 16) | (static_cast<std::uint32_t>(header[at + 3]) << 24);
    };
    opcode = le32(0);
    const std::uint32_t length = le32(4);
    // Checked before the allocation, so a nonsense length cannot claim gigabytes; anything above 1
    // MiB ends the connection.
    if (length > (1u << 20)) return false;
    payload.assign(length, '\0');
    return read_exact(fd, payload.data(), length, stop);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would kill the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void send_json(int fd, discord::Opcode opcode, const Json& value) {
    write_all(fd, discord::encode_frame(opcode, value.dump()));
}

// Holds the connection open without answering until the fake stops.
void stall(int fd, const std::atomic<bool>& stop) {
    char sink[256];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // Incoming bytes are thrown away; reading them is how a peer that hangs up is noticed
        // before the fake stops.
        if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, sink, sizeof(sink), 0) <= 0) return;
    }
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path folder, std::string client_id, int index)
    : m_path(folder / ("discord-ipc-" + std::to_string(index))), m_client_id(std::move(client_id)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = m_path.string();
    // `>=` keeps one byte for the terminating NUL that the copy below includes.
    if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listen, 4) != 0)
        throw std::runtime_error("fake discord: cannot listen on " + text + ": " + std::strerror(errno));
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns and waits in the backlog until run() accepts it.
    m_thread = std::thread([this] { run(); });
}

FakeDiscord::~FakeDiscord() {
    // The thread must have ended before the socket it polls is closed. The socket file is removed
    // with an error code because a destructor must not throw.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
}

std::vector<Json> FakeDiscord::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::vector<Json> FakeDiscord::activities() const {
    std::vector<Json> out;
    // A command whose args hold no activity yields null, just like an explicit null.
    for (const auto& command : commands()) out.push_back(command["args"].value("activity", Json(nullptr)));
    return out;
}

bool FakeDiscord::wait_for_commands(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    // The count is a total since construction, not since the last call: after one earlier command,
    // wait for 2 to see the next.
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_commands.size() >= count; });
}

void FakeDiscord::run() {
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

// The mode is read again at each decision, so set_mode() during a connection affects the following
// commands, but a handshake mode only matters if set before that point is reached.
void FakeDiscord::serve(int fd) {
    if (m_mode == Mode::StallHandshake) return stall(fd, m_stop);
    std::uint32_t opcode = 0;
    std::string payload;
    if (!read_frame(fd, opcode, payload, m_stop)) return;
    const Json hello = Json::parse(payload, nullptr, false);
    if (opcode != static_cast<std::uint32_t>(discord::Opcode::Handshake) || !hello.is_object() ||
        hello.value("v", 0) != 1 || !hello.contains("client_id") || hello["client_id"] != m_client_id) {
        ++m_refused;
        send_json(fd, discord::Opcode::Close, Json{{"code", 4000}, {"message", "Invalid Client ID"}});
        return;
    }
    // Counted before READY goes out, so a client that has seen READY finds itself in handshakes().
    ++m_handshakes;
    if (m_mode == Mode::Garbage) {
        // The explicit size is needed because the text contains NUL bytes. The length field ff ff
        // ff 7f reads as 0x7fffffff.
        write_all(fd, std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8));  // a frame claiming 2 GiB
        write_all(fd, discord::encode_frame(discord::Opcode::Frame, "\xff\xfe not json"));
        return stall(fd, m_stop);
    }
    send_json(fd, discord::Opcode::Frame,
              Json{{"cmd", "DISPATCH"},
                   {"evt", "READY"},
                   {"nonce", nullptr},
                   {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "joueur"}}}}}});
    if (m_mode == Mode::CloseAfterHandshake) return;
    while (read_frame(fd, opcode, payload, m_stop)) {
        if (opcode == static_cast<std::uint32_t>(discord::Opcode::Close)) return;
        if (opcode != static_cast<std::uint32_t>(discord::Opcode::Frame)) continue;
        const Json command = Json::parse(payload, nullptr, false);
        if (!command.is_object() || command.value("cmd", "") != "SET_ACTIVITY") continue;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before any answer is sent, so a client holding its answer can rely on
            // commands() containing the request, even in the stalling and error modes.
            m_commands.push_back(command);
        }
        m_cv.notify_all();
        const Json nonce = command.value("nonce", Json(nullptr));
        const bool has_pid = command.contains("args") && command["args"].is_object() &&
                             command["args"].contains("pid") && command["args"]["pid"].is_number_integer();
        if (m_mode == Mode::StallOnSet) return stall(fd, m_stop);
        // A command without an integer pid gets an error in Normal mode too.
        if (m_mode == Mode::ErrorOnSet || !has_pid) {
            send_json(fd, discord::Opcode::Frame,
                      Json{{"cmd", "SET_ACTIVITY"},
                           {"evt", "ERROR"},
                           {"nonce", nonce},
                           {"data", {{"code", 4000}, {"message", has_pid ? "refused by test" : "missing pid"}}}});
            continue;
        }
        // Echoes the nonce, by which the client matches the answer to its request. has_pid is true
        // here, so args is known to be an object.
        send_json(fd, discord::Opcode::Frame,
                  Json{{"cmd", "SET_ACTIVITY"},
                       {"evt", nullptr},
                       {"nonce", nonce},
                       {"data", command["args"].value("activity", Json(nullptr))}});
    }
}

}  // namespace tolvan::testing
