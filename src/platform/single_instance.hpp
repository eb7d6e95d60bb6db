#pragma once

// One launcher per user: the first process holds an flock on a lock file and
// listens on a Unix socket, both in $XDG_RUNTIME_DIR (else a private folder in
// /tmp whose random name is recorded in the application data folder). A later process connects, hands over its command
// line and working folder, and exits. Peers of another user are refused (SO_PEERCRED).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvan::platform {

struct SecondInstance {
    std::vector<std::string> argv;  // program path first
    std::string cwd;
};

// Held by the first instance; destroying it stops listening and releases the lock.
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
    // Set when this process is the first instance.
    std::unique_ptr<InstanceGuard> guard;
    // Otherwise: the command line was handed to the first instance.
    bool handed_over = false;
    // With `handed_over`: the arguments after the program path were dropped
    // because the message would have been longer than the first instance
    // reads; it got the program path alone (and raises its window).
    bool arguments_dropped = false;
    // Another process holds the lock but took no hand-over within 5 s: this
    // process must not run a second launcher on the same data.
    bool held_elsewhere = false;
};

// The longest hand-over message the first instance reads.
inline constexpr std::size_t kMaxHandOverMessage = 64 * 1024;

// Claims the instance `id`. `on_second` runs on a listener thread of its own
// for every later process. Fails only when the lock itself cannot be used (no
// runtime folder, a lock file that cannot be opened or locked).
[[nodiscard]] Result<InstanceClaim> claim_single_instance(const std::string& id, const SecondInstance& self,
                                                          std::function<void(SecondInstance)> on_second);

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR, else the
// private fallback /tmp/tolvan-<uid>-XXXXXX (made by mkdtemp, see
// `claim_private_folder`), whose name the file `instance-folder` of the
// application data folder records; a recorded folder that is gone or no
// longer ours is replaced by a new one.
[[nodiscard]] Result<std::filesystem::path> runtime_dir();

// Creates `dir` mode 0700 when absent; accepts it only when it is a folder
// (not a link) owned by this user that nobody else may enter, so another local
// user cannot prepare the fallback in a shared folder.
[[nodiscard]] Result<void> claim_private_folder(const std::filesystem::path& dir);

// Reads one hand-over message: {"argv": [text...], "cwd": text}. Anything
// else from the peer is refused with a reason, message by message.
[[nodiscard]] Result<SecondInstance> read_hand_over(std::string_view message);

}  // namespace tolvan::platform
