/*
 * Runs a small line-based control server on a Unix socket. A background thread accepts one client
 * at a time, reads its line and splits it into a verb and the rest, then posts the matching
 * callback to the shell's main loop, so the callbacks don't run on the socket thread. The reply
 * travels back over the same connection, which stays open as long as a posted task or pending
 * reply still shares it. Destroying the control wakes the thread and joins it before the
 * descriptors are closed.
 */
#include "shell/gtk/dev_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <atomic>

#include "core/log.hpp"
#include "core/rt.hpp"

namespace tolvan::shell {
namespace {

// Owns the accepted descriptor. It is held through a shared_ptr, so the client sees end of file
// once the last task or reply callback holding it is gone.
struct Connection {
    int fd;
    explicit Connection(int f) : fd(f) {}
    ~Connection() { ::close(fd); }
    void send(bool ok, const std::string& text) {
        std::string line = (ok ? "ok " : "err ") + text + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE,
            // which by default ends the process. A send may take only part of the line, so done
            // marks where the next one starts.
            const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0 && errno != EINTR) return;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
};

class SocketControl final : public DevControl {
public:
    SocketControl(int server, std::string path, Shell& shell, std::function<void(std::string, Reply)> evaluate,
                  std::function<void(const std::string&)> click_tray, std::function<void(const std::string&)> show_page)
        : m_server(server),
          m_path(std::move(path)),
          m_shell(shell),
          m_evaluate(std::move(evaluate)),
          m_click_tray(std::move(click_tray)),
          m_show_page(std::move(show_page)) {
        if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
        // Started last: the thread reads m_server and m_wake at once, so both must be set by then.
        m_task = rt::spawn("dev-control", [this](std::stop_token) { serve(); });
    }
    ~SocketControl() override {
        // The byte makes the poll in serve() return. The join comes before the closes, so the
        // thread never polls a descriptor number that has been closed or reused.
        if (m_wake[1] >= 0) (void)::write(m_wake[1], "x", 1);
        m_task.join();
        ::close(m_server);
        ::unlink(m_path.c_str());
        for (int fd : m_wake)
            if (fd >= 0) ::close(fd);
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{m_server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accepting, so a client waiting at shutdown isn't picked up.
            if (fds[1].revents) return;
            const int fd = ::accept4(m_server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto connection = std::make_shared<Connection>(fd);
            // Reading stops at a newline, end of file, an error or 1,000,000 bytes, and whatever
            // has arrived by then is handled as the request.
            std::string line;
            char c = 0;
            while (line.size() < 1'000'000 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
            handle(line, connection);
        }
    }

    void handle(const std::string& line, const std::shared_ptr<Connection>& connection) {
        // Only the first space separates: "eval a b" gives "eval" and "a b". Without a space the
        // whole line is the verb and the rest is empty.
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "eval") {
            // The captures are copies because the task may run after serve() has moved on to
            // another client.
            m_shell.post([this, rest, connection] {
                m_evaluate(rest, [connection](bool ok, std::string text) { connection->send(ok, text); });
            });
        } else if (verb == "tray") {
            m_shell.post([this, rest, connection] {
                m_click_tray(rest);
                connection->send(true, "clicked");
            });
        } else if (verb == "open") {
            m_shell.post([this, rest, connection] {
                m_show_page(rest);
                connection->send(true, "opened");
            });
        } else {
            // Answered directly from the socket thread; an empty line ends up here too.
            connection->send(false, "unknown request");
        }
    }

    int m_server;
    std::string m_path;
    Shell& m_shell;
    std::function<void(std::string, Reply)> m_evaluate;
    std::function<void(const std::string&)> m_click_tray;
    std::function<void(const std::string&)> m_show_page;
    int m_wake[2] = {-1, -1};
    rt::Task m_task;
};

}  // namespace

std::unique_ptr<DevControl> start_dev_control(const std::string& socket_path, Shell& shell,
                                              std::function<void(std::string, DevControl::Reply)> evaluate,
                                              std::function<void(const std::string&)> click_tray,
                                              std::function<void(const std::string&)> show_page) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socket_path.c_str());
    // Only this user may drive the window.
    const mode_t old_mask = ::umask(0077);
    // bind creates the socket file with its permissions cut by the umask, and fails if the path
    // already exists, hence the unlink first. The umask belongs to the whole process, so it is
    // restored right after.
    const bool bound = server >= 0 && ::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(server, 4) != 0) {
        log::error("tolvan_launcher_lib::shell", "dev control socket unavailable", {{"path", socket_path}});
        if (server >= 0) ::close(server);
        return nullptr;
    }
    log::info("tolvan_launcher_lib::shell", "dev control socket listening", {{"path", socket_path}});
    // From here the object owns the descriptor and the socket file, and removes both when
    // destroyed.
    return std::make_unique<SocketControl>(server, socket_path, shell, std::move(evaluate), std::move(click_tray),
                                           std::move(show_page));
}

}  // namespace tolvan::shell
