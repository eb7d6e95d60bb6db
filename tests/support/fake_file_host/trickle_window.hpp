#pragma once

// Lets a speed floor's window pass over an answer the file host trickles
// (FileFault::Kind::Trickle), on a clock that only the transport reads.
//
// The transport gets a ManualClock of its own (`net::make_curl_client`), so
// moving it fires no retry pause or other timer of the code above, which
// keeps another clock. The window passes in three steps of a third: before
// each, the callers have taken every byte sent (counted by `CountingHttp`)
// and no other answer of the host is in flight, so the step reaches only
// the trickling transfer; between steps the host sends one byte more, which
// keeps a transfer that only watches for silence alive. After the last step
// the transfer must end (`ended`) in a bounded real wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "net/http_client.hpp"

namespace tolvan::fake {

// An HttpClient in front of another that counts the requests under way and,
// by request address, the body bytes its callers' sinks took. Thread-safe.
class CountingHttp final : public net::HttpClient {
public:
    explicit CountingHttp(std::shared_ptr<net::HttpClient> real) : m_real(std::move(real)) {}
    Result<net::Response> send(const net::Request& request, std::stop_token stop) override {
        const Active active(m_active);
        return m_real->send(request, stop);
    }
    Result<net::Response> send_streaming(const net::Request& request, net::BodySink& sink,
                                         std::stop_token stop) override {
        const Active active(m_active);
        net::BodySink counted;
        counted.on_head = sink.on_head;
        counted.on_data = [this, &sink, &url = request.url](std::string_view chunk) -> Result<void> {
            {
                std::lock_guard lock(m_mutex);
                m_taken[url] += chunk.size();
            }
            return sink.on_data(chunk);
        };
        return m_real->send_streaming(request, counted, stop);
    }
    // Bytes taken from the addresses that end with `suffix`.
    std::uint64_t taken(std::string_view suffix) const {
        std::lock_guard lock(m_mutex);
        std::uint64_t sum = 0;
        for (const auto& [url, bytes] : m_taken)
            if (url.ends_with(suffix)) sum += bytes;
        return sum;
    }
    // Requests that have not returned yet.
    int active() const { return m_active.load(); }

private:
    struct Active {
        explicit Active(std::atomic<int>& count) : m_count(count) { ++m_count; }
        ~Active() { --m_count; }
        std::atomic<int>& m_count;
    };
    std::shared_ptr<net::HttpClient> m_real;
    std::atomic<int> m_active{0};
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_taken;
};

// Polls (really, every millisecond) until `done()` holds; false after `bound`.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(20'000)) {
    for (auto left = bound; left.count() > 0; left -= std::chrono::milliseconds(1)) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class TrickleWindow {
public:
    // `transfers`: how many requests the host trickles to at once, which
    // are to be the only ones of `counted` under way at each step; `suffix`
    // ends their address.
    TrickleWindow(FakeFileHost& host, ManualClock& transport, std::chrono::milliseconds window,
                  const CountingHttp& counted, std::string suffix, int transfers = 1)
        : m_host(host),
          m_transport(transport),
          m_window(window),
          m_counted(counted),
          m_suffix(std::move(suffix)),
          m_transfers(transfers) {}

    // One window over the transfers the host now trickles to. `expected`:
    // the bytes their callers are to have taken once the host holds them,
    // which ends as the bytes taken; none for buffered requests, whose
    // callers see no byte before the end. Empty when the transfers stayed
    // on for two thirds of the window and ended (`ended`) after the last
    // third; else what went otherwise.
    std::string pass(const std::function<bool()>& ended, std::uint64_t* expected = nullptr) {
        for (int step = 1; step <= 3; ++step) {
            const bool settled = poll_until([&] {
                return m_host.held() >= m_transfers && m_host.in_flight() == m_host.held() &&
                       m_counted.active() == m_transfers && (!expected || m_counted.taken(m_suffix) >= *expected);
            });
            if (!settled)
                return "step " + std::to_string(step) + ": the trickle was not reached (" +
                       std::to_string(m_counted.taken(m_suffix)) + " bytes taken of " +
                       std::to_string(expected ? *expected : 0) + ", " + std::to_string(m_host.held()) +
                       " answers held of " + std::to_string(m_host.in_flight()) + ", " +
                       std::to_string(m_counted.active()) + " requests under way)";
            const auto read = m_transport.reads();
            m_transport.advance(m_window / 3);
            // Read twice since: the transfer has checked its deadlines at
            // the new time (or, after the last step, it may have ended).
            if (!poll_until([&] { return m_transport.reads() >= read + 2 || (step == 3 && ended()); }))
                return "the transfer stopped reading its clock";
            if (step == 3) break;
            if (ended()) return "ended before the window had passed (step " + std::to_string(step) + ")";
            m_host.release_stalls();
            if (expected) *expected += static_cast<std::uint64_t>(m_transfers);
        }
        if (!poll_until(ended)) return "the trickle held the transfer past its window";
        return {};
    }

private:
    FakeFileHost& m_host;
    ManualClock& m_transport;
    std::chrono::milliseconds m_window;
    const CountingHttp& m_counted;
    std::string m_suffix;
    int m_transfers;
};

}  // namespace tolvan::fake
