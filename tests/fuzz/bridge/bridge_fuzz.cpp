// What a page in the view can send, on any bytes: a bridge message (command
// name, arguments, key) read as the window reads it and handed to the shell,
// which runs plug-in commands itself and passes the program's commands to the
// dispatcher (no bodies here: the argument checks and refusals run); and
// addresses the view is asked to go to, through the navigation guard. The first
// byte picks which.
// Nothing may crash or throw; every call is answered exactly once with a reply
// that is JSON {"ok": bool, "value": ...}; a navigation is loaded only for the
// launcher's own page, a blank frame or an allowed frame origin, and only a web
// address ever goes to the system browser.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "ipc/app_states.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/headless_shell.hpp"
#include "shell/page_guard.hpp"

namespace {

using namespace tolvan;

struct Bridge {
    ipc::AppStates states;
    ipc::Dispatcher dispatcher{states};
    shell::HeadlessShell shell;
    Bridge() {
        shell.attach_dispatcher(dispatcher);
        (void)shell.start();
    }
};

// Answers come on this thread (mode S, plug-ins) or on a command's task (mode A).
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> replies;
};

void message(std::string_view text) {
    static Bridge bridge;
    auto [call, key] = shell::read_bridge_message(text);
    (void)key;
    // The notification plug-in asks the session bus on a thread of its own.
    if (call.name.starts_with("plugin:notification")) return;
    auto answers = std::make_shared<Answers>();
    bridge.shell.invoke_from_page(call, true, [answers](ipc::Answer answer) {
        const std::string reply = ipc::bridge_reply_text(answer);
        std::lock_guard lock(answers->mutex);
        answers->replies.push_back(reply);
        answers->changed.notify_all();
    });
    std::unique_lock lock(answers->mutex);
    // Some answers come from tasks posted to the main thread (the folder
    // picker's), which run only when this thread drains them. The driver's
    // watchdog reports a call never answered as a hang.
    while (!answers->changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return !answers->replies.empty(); })) {
        lock.unlock();
        bridge.shell.drain();
        lock.lock();
    }
    lock.unlock();
    bridge.shell.drain();
    lock.lock();
    FUZZ_CHECK(answers->replies.size() == 1, "a call was answered more than once");
    const auto reply = json::parse(answers->replies.front());
    FUZZ_CHECK(reply && reply->is_object() && reply->find("ok") && reply->find("value"),
               "a reply is not {\"ok\", \"value\"} JSON");
}

void navigation(std::string_view uri, std::uint8_t flags) {
    const std::vector<std::string> frames{"https://www.youtube-nocookie.example", "https://player.video.example"};
    const shell::NavigationRequest request{uri, (flags & 1) != 0, (flags & 2) != 0};
    const auto decision = shell::decide_navigation(request, frames);
    const std::string origin = shell::origin_of(uri);
    if (decision == shell::Navigation::Load)
        FUZZ_CHECK(!request.new_window && (shell::is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
                                           std::find(frames.begin(), frames.end(), origin) != frames.end()),
                   "the view loads a page it must not");
    if (decision == shell::Navigation::OpenOutside)
        FUZZ_CHECK(request.user_gesture && (origin.starts_with("http://") || origin.starts_with("https://")),
                   "something else than a web address clicked on goes to the browser");
    if (shell::is_own_page(uri)) FUZZ_CHECK(origin == shell::kPageOrigin, "an own page of another origin");
    if (shell::response_allowed(uri, true))
        FUZZ_CHECK(uri == "about:blank" || origin == shell::kPageOrigin, "a top page of another origin is shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) message(text);
    else navigation(text, data[0] >> 1);
    return 0;
}
