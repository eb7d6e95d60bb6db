#pragma once

// Work the demo does a moment after a request or on its own (a friend who
// types and then answers, an invitation's intent, a presence that comes and
// goes). Its threads are ended and waited for before the servers and the demo
// world they reach are destroyed: a thread still asleep at exit woke on freed
// memory.

#include <chrono>
#include <functional>

namespace tolvan::devserver {

// Runs `work` on a task of its own; `work` waits with `pause`.
void in_background(std::function<void()> work);
// Runs `work` after `delay`, unless the demo stops first.
void after(std::chrono::milliseconds delay, std::function<void()> work);
// Waits `delay`; false when the demo is stopping, and the caller returns.
[[nodiscard]] bool pause(std::chrono::milliseconds delay);
// Refuses new work, wakes every pause and waits until all of it has ended.
void stop_delayed_work();

}  // namespace tolvan::devserver
