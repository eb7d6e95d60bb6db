#include "delayed_work.hpp"

#include <condition_variable>
#include <mutex>

#include "core/rt.hpp"

namespace tolvan::devserver {

namespace {

struct DelayedWork {
    std::mutex mutex;
    bool stopping = false;
    rt::TaskGroup tasks;
};

// Never destroyed: stop_delayed_work() ends its tasks before the servers go.
DelayedWork& state() {
    static auto* work = new DelayedWork;
    return *work;
}

// The stop of the task running on this thread, which `pause` waits on.
thread_local std::stop_token t_stop;

}  // namespace

void in_background(std::function<void()> work) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.tasks.spawn("demo-delayed", [work = std::move(work)](std::stop_token stop) {
        t_stop = stop;
        work();
    });
}

void after(std::chrono::milliseconds delay, std::function<void()> work) {
    in_background([delay, work = std::move(work)] {
        if (pause(delay)) work();
    });
}

bool pause(std::chrono::milliseconds delay) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, t_stop, delay, [] { return false; });
    return !t_stop.stop_requested();
}

void stop_delayed_work() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.tasks.stop_and_join();
}

}  // namespace tolvan::devserver
