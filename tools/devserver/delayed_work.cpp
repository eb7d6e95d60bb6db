#include "delayed_work.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvan::devserver {

namespace {

struct DelayedWork {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    int running = 0;
};

// Never destroyed: a thread may still be leaving it while main returns.
DelayedWork& state() {
    static auto* work = new DelayedWork;
    return *work;
}

}  // namespace

void in_background(std::function<void()> work) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
        ++s.running;
    }
    std::thread([work = std::move(work), &s]() mutable {
        work();
        work = nullptr;  // what it holds goes before the demo hears it ended
        std::lock_guard lock(s.mutex);
        --s.running;
        s.changed.notify_all();
    }).detach();
}

void after(std::chrono::milliseconds delay, std::function<void()> work) {
    in_background([delay, work = std::move(work)] {
        if (pause(delay)) work();
    });
}

bool pause(std::chrono::milliseconds delay) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return !s.changed.wait_for(lock, delay, [&] { return s.stopping; });
}

void stop_delayed_work() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.running == 0; });
}

}  // namespace tolvan::devserver
