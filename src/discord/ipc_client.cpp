/*
 * Speaks Discord's local IPC over a non-blocking Unix socket. IpcClient::connect walks the
 * numbered sockets and returns a client only after the handshake has succeeded, so set_activity
 * can assume a ready peer. Both go through send and receive, which move whole frames and wait in
 * wait_ready against a fixed deadline. The exchange is strictly one command, then its answer, with
 * no lock here, so callers must not use one client from two threads at once. After an error the
 * position in the stream is unknown and the client should be dropped.
 */
#include "discord/ipc_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/json.hpp"

namespace tolvan::discord {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Writes the lowest byte first whatever the machine's own byte order: 258, or 0x102, becomes 02 01
// 00 00.
void put_le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_le32(const unsigned char* bytes) {
    // Each byte is widened to unsigned 32 bits before shifting, since a byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Waits for `events` on `fd` until `deadline`; a failure names what timed out.
Result<void> wait_ready(int fd, short events, SteadyClock::time_point deadline, const char* what) {
    for (;;) {
        // Recomputed on each pass from a fixed deadline, so interruptions by signals cannot extend
        // the wait. Less than one millisecond left truncates to 0 and counts as timed out. The
        // test below also keeps a negative value from poll, which would wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            return fail(error::io_other(std::string("discord ipc: ") + what + " timed out", std::errc::timed_out));
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error::io(std::string("discord ipc: ") + what, errno));
        // poll also returns here for a hang-up or socket error, and the send or recv that follows
        // then reports it.
        if (n > 0) return {};
    }
}

// A connected socket to `path`, or -1 when none answers or the listener is
// not this user's: any local user can plant a discord-ipc-N socket in a shared
// folder such as /tmp, and the peer would get our activity and invitations.
int open_socket(const fs::path& path, std::string& refusal) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must fit with its terminating zero, so a text exactly as long as sun_path is
    // already too long. Such a path counts as absent.
    if (text.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // Non-blocking, so that send and recv return instead of hanging and all waiting happens in
    // wait_ready.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A local connect either succeeds, fails at once or (backlog full) would block: treat that as absent.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies the peer's user id, so the listener cannot claim another one. This has
    // to stay before the first write to the socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != ::geteuid()) {
        ::close(fd);
        refusal = "discord ipc: " + text + " skipped: its listener is another user's";
        return -1;
    }
    return fd;
}

std::string text_member(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Finds the message under "data" or at the top level. Text that failed to parse arrives as a
// discarded value, which is not an object, and so gives "unknown error".
std::string error_text(const Json& answer) {
    const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : &answer;
    std::string message = text_member(*data, "message");
    if (message.empty()) message = "unknown error";
    return message;
}

}  // namespace

fs::path socket_folder() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (value && *value) return fs::path(value);
    }
    return fs::path("/tmp");
}

// The length counts only the payload, not the 8 header bytes. Opcode 1 with "{}" gives 01 00 00
// 00, 02 00 00 00, then the two characters.
std::string encode_frame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(8 + payload.size());
    put_le32(out, static_cast<std::uint32_t>(opcode));
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// Takes ownership of the descriptor, which the destructor closes.
IpcClient::IpcClient(int fd, std::chrono::milliseconds deadline, int pid)
    : m_fd(fd), m_deadline(deadline), m_pid(pid) {}

IpcClient::~IpcClient() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<std::unique_ptr<IpcClient>> IpcClient::connect(const std::string& application_id, const IpcOptions& options) {
    const fs::path folder = options.folder ? *options.folder : socket_folder();
    const int pid = options.pid != 0 ? options.pid : static_cast<int>(::getpid());
    // Holds the reason returned if no socket works. open_socket changes it only when it refuses a
    // listener, so a later absent socket does not hide an earlier, more useful reason.
    std::string last = "no discord-ipc socket in " + folder.string();
    for (int index = 0; index < kSocketCount; ++index) {
        const int fd = open_socket(folder / ("discord-ipc-" + std::to_string(index)), last);
        if (fd < 0) continue;
        // From here the client owns fd, so a failed handshake closes it when the loop moves on.
        auto client = std::make_unique<IpcClient>(fd, options.deadline, pid);
        const Json hello{{"v", 1}, {"client_id", application_id}};
        // A lambda, so that TRY leaves only this attempt and the next socket is still tried. A
        // peer that accepts but stays silent costs one read deadline, 5 s by default.
        auto ready = [&]() -> Result<void> {
            TRY(client->send(Opcode::Handshake, hello.dump()));
            auto frame = TRY(client->receive());
            if (frame.opcode == static_cast<std::uint32_t>(Opcode::Close)) {
                auto parsed = Json::parse(frame.payload, nullptr, false);
                return fail(error::runtime("discord ipc: handshake refused: " + error_text(parsed)));
            }
            // Parsing without exceptions: broken JSON gives a discarded value, text_member returns
            // an empty text, and the handshake fails as not READY.
            auto parsed = Json::parse(frame.payload, nullptr, false);
            if (text_member(parsed, "evt") != "READY")
                return fail(error::runtime("discord ipc: no READY after handshake"));
            return {};
        }();
        if (ready) return client;
        last = ready.error().display();
    }
    return fail(error::runtime(last));
}

Result<void> IpcClient::set_activity(const std::optional<Json>& activity) {
    // Unique within this client, for example "4242-1" and then "4242-2", so a late answer to an
    // earlier command is not taken for this one.
    const std::string nonce = std::to_string(m_pid) + "-" + std::to_string(m_next_nonce++);
    Json args{{"pid", m_pid}};
    // The member is sent as an explicit null to clear the activity, not left out.
    args["activity"] = activity ? *activity : Json(nullptr);
    const Json command{{"cmd", "SET_ACTIVITY"}, {"args", args}, {"nonce", nonce}};
    // Invalid UTF-8 in a name is replaced by the substitution character, as dump would otherwise
    // throw.
    TRY(send(Opcode::Frame, command.dump(-1, ' ', false, Json::error_handler_t::replace)));
    // Other frames (dispatched events, an answer to an older command) may come first.
    for (int skipped = 0; skipped < 16; ++skipped) {
        auto frame = TRY(receive());
        if (frame.opcode == static_cast<std::uint32_t>(Opcode::Close))
            return fail(error::runtime("discord ipc: closed by the peer"));
        if (frame.opcode != static_cast<std::uint32_t>(Opcode::Frame)) continue;
        auto answer = Json::parse(frame.payload, nullptr, false);
        if (text_member(answer, "nonce") != nonce) continue;
        if (text_member(answer, "evt") == "ERROR") return fail(error::runtime("discord ipc: " + error_text(answer)));
        return {};
    }
    return fail(error::runtime("discord ipc: no answer to SET_ACTIVITY"));
}

Result<void> IpcClient::send(Opcode opcode, std::string_view payload) {
    const std::string bytes = encode_frame(opcode, payload);
    // One deadline for the whole frame, not one per partial write.
    const auto deadline = SteadyClock::now() + m_deadline;
    std::size_t done = 0;
    while (done < bytes.size()) {
        TRY(wait_ready(m_fd, POLLOUT, deadline, "write"));
        // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return fail(error::io("discord ipc: write", errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Returns the next frame that is not a Ping. The deadline is set once, so answering pings does not
// give the peer more time to deliver the frame.
Result<Frame> IpcClient::receive() {
    const auto deadline = SteadyClock::now() + m_deadline;
    auto read_exact = [&](char* out, std::size_t size) -> Result<void> {
        std::size_t done = 0;
        while (done < size) {
            TRY(wait_ready(m_fd, POLLIN, deadline, "read"));
            const ssize_t n = ::recv(m_fd, out + done, size - done, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) return fail(error::io("discord ipc: read", errno));
            // A return of 0 means that the peer closed the stream, even in the middle of a frame.
            // Going on would spin, because poll keeps reporting the socket as readable.
            if (n == 0) return fail(error::runtime("discord ipc: closed by the peer"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    };
    for (;;) {
        unsigned char header[8];
        TRY(read_exact(reinterpret_cast<char*>(header), sizeof(header)));
        Frame frame;
        frame.opcode = get_le32(header);
        const std::uint32_t length = get_le32(header + 4);
        // Checked before the resize, as the length comes from the peer: 65536 bytes pass, 65537
        // fail. The rest of a refused frame stays unread.
        if (length > kMaxFrameBytes) return fail(error::runtime("discord ipc: frame too large"));
        frame.payload.resize(length);
        TRY(read_exact(frame.payload.data(), length));
        if (frame.opcode == static_cast<std::uint32_t>(Opcode::Ping)) {
            // The Pong repeats the Ping's payload, and the loop then goes on to the next frame.
            TRY(send(Opcode::Pong, frame.payload));
            continue;
        }
        return frame;
    }
}

}  // namespace tolvan::discord
