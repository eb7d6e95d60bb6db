/*
 * Lets a process kill itself at a chosen point and report that it is still moving.
 * arm_from_environment() decodes the wanted point into g_armed and registers observe(), which then
 * compares the points it is told of with it. It must run before the operation starts, since
 * g_armed is read without a lock. encode() and decode() define the text form of a KillAt.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "core/kill_point.hpp"
#include "kill_harness/kill_harness.hpp"

namespace tolvan::kill_harness {

namespace {

// The armed point, set once before the operation starts.
KillAt g_armed;
// Atomic, so that matches on several threads get distinct counts and just one of them equals the
// armed hit.
std::atomic<unsigned> g_hits{0};
int g_progress_fd = -1;

void observe(std::string_view point, std::string_view subject) {
    // Every point passed tells the parent the operation still moves.
    if (g_progress_fd >= 0) (void)!::write(g_progress_fd, ".", 1);
    if (point != g_armed.point) return;
    if (!g_armed.subject.empty() && subject != g_armed.subject) return;
    // fetch_add returns the old count: for hit 3, the third match sees 2 + 1. SIGKILL cannot be
    // caught, so no destructor or exit handler tidies up.
    if (g_hits.fetch_add(1) + 1 == g_armed.hit) ::kill(::getpid(), SIGKILL);
}

}  // namespace

std::string encode(const KillAt& kill) {
    std::string out = kill.point;
    if (!kill.subject.empty()) out += "@" + kill.subject;
    return out + "#" + std::to_string(kill.hit);
}

// "move@a#b#2" gives point "move", subject "a#b" and hit 2: the last '#' and the first '@' split
// the text. A hit of 0 is refused, because counting starts at 1.
std::optional<KillAt> decode(std::string_view text) {
    const auto hash = text.rfind('#');
    if (hash == std::string_view::npos || hash == 0) return std::nullopt;
    KillAt out;
    const auto number = text.substr(hash + 1);
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.hit);
    if (ec != std::errc() || end != number.data() + number.size() || out.hit == 0) return std::nullopt;
    const auto head = text.substr(0, hash);
    const auto at = head.find('@');
    out.point = std::string(head.substr(0, at));
    if (at != std::string_view::npos) out.subject = std::string(head.substr(at + 1));
    if (out.point.empty()) return std::nullopt;
    return out;
}

void arm_from_environment() {
    // run_child() gives the write end of its progress pipe as this descriptor.
    if (::fcntl(kProgressFd, F_GETFD) >= 0) {
        // Made non-blocking, so that a full pipe loses a dot instead of stalling the operation.
        g_progress_fd = kProgressFd;
        ::fcntl(g_progress_fd, F_SETFL, ::fcntl(g_progress_fd, F_GETFL) | O_NONBLOCK);
    }
    const char* text = std::getenv(kKillEnvironment);
    const auto kill = text ? decode(text) : std::nullopt;
    if (kill) g_armed = *kill;
    if (kill || g_progress_fd >= 0) kill_point::set_observer(&observe);
}

}  // namespace tolvan::kill_harness
