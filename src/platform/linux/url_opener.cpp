#include "platform/url_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/rt.hpp"

extern char** environ;

namespace tolvan::platform {
namespace {

class XdgOpener final : public UrlOpener {
public:
    Result<void> open(const std::string& url) override {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

        std::string program = "xdg-open";
        std::string argument = url;
        std::vector<char*> argv{program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(error::io("start xdg-open", rc));

        // Reaped so no zombie stays behind; the status itself means nothing to us.
        // Detached: it holds only the pid.
        rt::spawn_detached("url-opener-reap", [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
        return {};
    }
};

}  // namespace

std::shared_ptr<UrlOpener> make_system_url_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace tolvan::platform
