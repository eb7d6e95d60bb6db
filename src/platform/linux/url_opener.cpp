#include "platform/url_opener.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "platform/linux/desktop_program.hpp"

namespace tolvan::platform {
namespace {

// Reaped so no zombie stays behind. Detached: it holds only the pid. Nobody
// waits for this answer any more, so a handler that failed (no browser could
// start) is logged here, by its code only: the address may carry a secret.
void reap_later(pid_t pid) {
    rt::spawn_detached("url-opener-reap", [pid] {
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
        if (done != pid) return;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0)
            log::warn("tolvan_launcher_lib::platform::url_opener", "xdg-open: sortie en \u00e9chec, lien non ouvert",
                      {{"code", code}});
    });
}

// The exit status of `pid` when it ends within `limit`, else nothing (the
// process is then left to the reaper). A pidfd lets poll() carry the bound.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid) return std::nullopt;
    return status;
}

class XdgOpener final : public UrlOpener {
public:
    Result<void> open(const std::string& url) override {
        auto pid = start(url);
        if (!pid) return fail(std::move(pid.error()));
        reap_later(*pid);
        return {};
    }

    Result<void> open_and_wait(const std::string& url, std::chrono::milliseconds limit) override {
        auto pid = start(url);
        if (!pid) return fail(std::move(pid.error()));
        const auto status = wait_for_exit(*pid, limit);
        if (!status) {
            reap_later(*pid);
            return {};
        }
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
        const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
        return fail(error::internal("xdg-open: sortie en \u00e9chec (code " + std::to_string(code) + ")"));
    }

private:
    static Result<pid_t> start(const std::string& url) { return start_desktop_program({"xdg-open", url}); }
};

}  // namespace

std::shared_ptr<UrlOpener> make_system_url_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace tolvan::platform
