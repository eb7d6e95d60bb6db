/*
 * Keeps one launcher running per id and passes the command line of a later start to the first. The
 * process that gets the flock on the lock file binds a Unix socket beside it and serves that
 * socket from a background task. A process that finds the lock taken connects, sends its argv and
 * cwd as JSON, closes its sending side and waits for "ok". The lock's descriptor moves into the
 * returned guard, so the claim lasts as long as the guard does. Lock and socket lie in
 * XDG_RUNTIME_DIR or in a private folder under /tmp.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"

namespace tolvan::platform {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::platform::single_instance";
// Both sides use this limit: the sender shortens its message to fit, and the reader refuses
// anything longer.
constexpr std::size_t kMaxMessage = kMaxHandOverMessage;

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// send may accept part of the data, so the loop continues from done. MSG_NOSIGNAL turns a vanished
// peer into an error return; without it SIGPIPE could end the process.
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer shuts its side down, a bounded size, or 5 s of silence.
std::optional<std::string> read_message(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s start again after each piece received. A timeout gives 0 and, like an error,
        // drops what was read so far.
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of stream is what completes a message, so the sender has to shut down its writing
        // side or close the socket.
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return std::nullopt;
    }
}

// Owns the lock, the socket and the task that serves it. Members are destroyed in reverse order,
// so m_lock goes last: the destructor removes the socket file while the lock is still held and
// cannot delete the socket of a successor.
class Listener final : public InstanceGuard {
public:
    Listener(UniqueFd lock, UniqueFd server, std::filesystem::path socket_path,
             std::function<void(SecondInstance)> on_second)
        : m_lock(std::move(lock)), m_server(std::move(server)), m_socket_path(std::move(socket_path)) {
        ::pipe2(m_wake, O_CLOEXEC);
        // The task uses this object at once, so the descriptors and the wake pipe have to be in
        // place before it starts.
        m_task = rt::spawn("single-instance",
                           [this, on_second = std::move(on_second)](std::stop_token) { serve(on_second); });
    }
    // The task may sit in a poll without a timeout, where setting the flag alone would not reach
    // it; the byte in the pipe wakes it. The join has to come before the pipe is closed, because
    // serve polls its read end.
    ~Listener() override {
        m_stop = true;
        if (m_wake[1] >= 0) (void)::write(m_wake[1], "x", 1);
        m_task.join();
        ::unlink(m_socket_path.c_str());
        for (int fd : m_wake)
            if (fd >= 0) ::close(fd);
    }

private:
    // Serves one client at a time and runs on_second on this task. The callback must not destroy
    // the guard, whose destructor waits for this task to finish.
    void serve(const std::function<void(SecondInstance)>& on_second) {
        while (!m_stop) {
            pollfd fds[2] = {{m_server.get(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accept, so that a stop wins over a client that is waiting at the same
            // moment.
            if (fds[1].revents) return;
            UniqueFd client(::accept4(m_server.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) continue;
            ucred peer{};
            socklen_t len = sizeof peer;
            // The kernel supplies the peer's user id, so the sender cannot state a false one in
            // its message.
            if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
                log::warn(kTarget, "second instance refused: peer of another user");
                continue;
            }
            auto message = read_message(client.get());
            if (!message) continue;
            auto second = read_hand_over(*message);
            if (!second) {
                log::warn(kTarget, "second instance message refused", {{"error", second.error().display()}});
                continue;
            }
            // The sender reads until this connection closes, which happens at the end of the loop
            // pass, after on_second has returned. The callback therefore has to finish within the
            // sender's 5 s of silence for the "ok" to count.
            write_all(client.get(), "ok");
            // An exception from the callback is logged here, so the listener goes on to serve
            // later starts.
            try {
                on_second(std::move(*second));
            } catch (const std::exception& e) {
                log::error(kTarget, "second instance hand-over failed", {{"error", e.what()}});
            }
        }
    }

    UniqueFd m_lock;
    UniqueFd m_server;
    std::filesystem::path m_socket_path;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    rt::Task m_task;
};

// The hand-over message, without the arguments after the program path when
// they would make it longer than the first instance reads: any web page can
// make a link of any length, and a refused message must not leave this
// process running as a second launcher.
std::string hand_over_message(const SecondInstance& self, bool& arguments_dropped) {
    std::string text = json::write(nlohmann::json{{"argv", self.argv}, {"cwd", self.cwd}});
    arguments_dropped = false;
    if (text.size() <= kMaxMessage) return text;
    arguments_dropped = true;
    std::vector<std::string> program;
    if (!self.argv.empty()) program.push_back(self.argv.front());
    text = json::write(nlohmann::json{{"argv", program}, {"cwd", self.cwd}});
    if (text.size() <= kMaxMessage) return text;
    return json::write(nlohmann::json{{"argv", nlohmann::json::array()}, {"cwd", ""}});
}

Result<void> hand_over(const std::filesystem::path& socket_path, const std::string& message) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(error::io("socket", errno));
    const sockaddr_un addr = socket_address(socket_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(error::io("connect " + socket_path.string(), errno));
    if (!write_all(fd.get(), message)) return fail(error::io("send to the first instance", errno));
    ::shutdown(fd.get(), SHUT_WR);
    // Shutting down the writing side tells the listener that the message is complete, while this
    // side can still receive the reply. A refused message gets no reply: the connection closes and
    // the text read here is empty.
    auto reply = read_message(fd.get());
    if (!reply || *reply != "ok") return fail(error::runtime("the first instance did not acknowledge"));
    return {};
}

}  // namespace

// Checks the message before any of it is used. argv must be a list of texts and may be empty; cwd
// may be missing but must be a text when present; other keys are ignored. So {"argv":["a"]} passes
// and {"argv":[1]} is refused. Parsing is told not to throw, and bad JSON comes back as a
// discarded value.
Result<SecondInstance> read_hand_over(std::string_view message) {
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail(error::runtime("not a JSON object"));
    SecondInstance second;
    const auto argv = parsed.find("argv");
    if (argv == parsed.end() || !argv->is_array()) return fail(error::runtime("argv is not a list"));
    for (const auto& a : *argv) {
        if (!a.is_string()) return fail(error::runtime("argv holds a value that is not a text"));
        second.argv.push_back(a.get<std::string>());
    }
    if (const auto cwd = parsed.find("cwd"); cwd != parsed.end()) {
        if (!cwd->is_string()) return fail(error::runtime("cwd is not a text"));
        second.cwd = cwd->get<std::string>();
    }
    return second;
}

// Creates the folder or accepts an existing one, then applies the same checks to both. lstat does
// not follow a symbolic link, so a link in the folder's place fails as not a folder. Mode 0755 is
// refused because 0755 & 077 is 055; 0700 gives 0 and passes.
Result<void> claim_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(error::io("create " + dir.string(), errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(error::io("inspect " + dir.string(), errno));
    if (!S_ISDIR(st.st_mode)) return fail(error::runtime("refusing " + dir.string() + ": not a folder"));
    if (st.st_uid != ::getuid()) return fail(error::runtime("refusing " + dir.string() + ": owned by another user"));
    if ((st.st_mode & 077) != 0) return fail(error::runtime("refusing " + dir.string() + ": open to other users"));
    return {};
}

namespace {

// The fallback folder recorded in the private data folder: a name another
// user cannot guess ahead of us (mkdtemp), checked again at every start.
Result<std::filesystem::path> recorded_fallback(const std::filesystem::path& data_dir) {
    TRY(create_private_dirs(data_dir));
    const auto record = data_dir / "instance-folder";
    const auto lock_path = data_dir / "instance-folder.lock";
    // Two launchers starting together must settle on one folder.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(error::io("open " + lock_path.string(), errno));
    // Waits until the other launcher is done. The lock is held until this function returns, so
    // whoever waited then reads the record that the first one wrote.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(error::io("flock " + lock_path.string(), errno));
    }
    const std::string prefix = "/tmp/tolvan-" + std::to_string(::getuid()) + "-";
    std::string recorded = read_stored_record(record).value_or(std::string());
    // Keeps the first line. Without a newline find returns npos, and min turns that into the full
    // length.
    recorded.resize(std::min(recorded.find('\n'), recorded.size()));
    // The record must name a direct child of /tmp with this user's prefix and something after it.
    // For user 1000, /tmp/tolvan-1000-Ab12Cd passes, while /tmp/tolvan-1000-a/b and the bare
    // prefix do not. An unreadable record is an empty text and fails here too.
    if (recorded.starts_with(prefix) && recorded.find('/', prefix.size()) == std::string::npos &&
        recorded.size() > prefix.size()) {
        // Also creates the folder again under its recorded name when /tmp has been emptied since.
        auto ours = claim_private_folder(recorded);
        if (ours) return std::filesystem::path(recorded);
        log::warn(kTarget, "recorded instance folder refused, a new one is made", {{"error", ours.error().display()}});
    }
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp replaces the six X in pattern with the name it chose, so pattern holds the real path
    // from here on.
    if (!::mkdtemp(pattern.data())) return fail(error::io("create " + pattern, errno));
    TRY(claim_private_folder(pattern));
    TRY(write_file_atomically(record, pattern + "\n", FileAccess::OwnerOnly, Durability::Content));
    return std::filesystem::path(pattern);
}

}  // namespace

Result<std::filesystem::path> runtime_dir() {
    // An unset, empty or relative value leads to the recorded fallback.
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return std::filesystem::path(dir);
    return recorded_fallback(TRY(app_data_dir()));
}

// A successful result is one of three: guard is set and this process is the first instance,
// handed_over is set and the first instance has the arguments, or held_elsewhere is set because
// neither worked in time. Errors cover the folder, the lock file and the socket setup.
Result<InstanceClaim> claim_single_instance(const std::string& id, const SecondInstance& self,
                                            std::function<void(SecondInstance)> on_second) {
    const auto dir = TRY(runtime_dir());
    const auto lock_path = dir / (id + ".lock");
    const auto socket_path = dir / (id + ".sock");
    // The lock file is left on disk on purpose of the lock: if it were removed, one process could
    // hold the old file while another locks a new one of the same name.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(error::io("open " + lock_path.string(), errno));

    bool arguments_dropped = false;
    const std::string message = hand_over_message(self, arguments_dropped);
    // The lock holder may still be starting: retry the hand-over briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The lock is tried again before each hand-over, so this process takes over if the holder
        // exits meanwhile. The stale socket may be removed only with the lock held, and has to be,
        // since bind fails on an existing path.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(socket_path.c_str());  // left by a process that died
            UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (server.get() < 0) return fail(error::io("socket", errno));
            const sockaddr_un addr = socket_address(socket_path);
            // The socket file takes its permissions from the umask at bind, here leaving access to
            // the owner alone. The umask belongs to the whole process, so it is put back straight
            // after.
            const mode_t old_mask = ::umask(0077);
            const int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            ::umask(old_mask);
            if (bound != 0) return fail(error::io("bind " + socket_path.string(), errno));
            if (::listen(server.get(), 8) != 0) return fail(error::io("listen " + socket_path.string(), errno));
            InstanceClaim claim;
            claim.guard =
                std::make_unique<Listener>(std::move(lock), std::move(server), socket_path, std::move(on_second));
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(error::io("flock " + lock_path.string(), errno));
        // Fails while the holder has the lock but does not listen yet. Fifty rounds with 100 ms
        // pauses give it about 5 s, plus the time the attempts themselves take.
        if (hand_over(socket_path, message)) {
            InstanceClaim claim;
            claim.handed_over = true;
            claim.arguments_dropped = arguments_dropped;
            return claim;
        }
        system_clock().sleep_for(std::chrono::milliseconds(100));
    }
    InstanceClaim claim;
    claim.held_elsewhere = true;
    return claim;
}

}  // namespace tolvan::platform
