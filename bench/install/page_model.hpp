#pragma once

// The window's side of an install's progress, without a window: the events
// go into the shell's page feed as in the launcher, and a page thread takes
// its batches as the window's page does (the batch run, then the feed's
// rest), so the bench counts what the install builds and serialises and
// what reaches the page, and pays for it as the launcher does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/events.hpp"
#include "shell/page_feed.hpp"

namespace tolvan::bench {

class PageModel final : public EventSink {
public:
    PageModel() : m_page([this](std::stop_token stop) { run(stop); }) {}
    ~PageModel() override {
        m_page.request_stop();
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }

    // Every event built as a payload is serialised by the feed.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        ++m_built;
        if (m_feed.push(event, payload)) wake();
    }
    // pending-reports: begin
    void emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) override {
        if (m_feed.push_pending(event, std::make_shared<Counted>(std::move(report), m_built))) wake();
    }
    // pending-reports: end

    // Waits until the page has taken everything queued.
    void drain() {
        std::unique_lock lock(m_mutex);
        m_drained.wait(lock, [&] { return !m_scheduled && m_idle; });
    }
    std::uint64_t built() const { return m_built; }
    std::uint64_t delivered() const { return m_delivered; }
    std::uint64_t batches() const { return m_batches; }
    void reset() {
        drain();
        m_built = m_delivered = m_batches = 0;
    }

private:
    // pending-reports: begin
    class Counted final : public PendingReport {
    public:
        Counted(std::shared_ptr<PendingReport> report, std::atomic<std::uint64_t>& built)
            : m_report(std::move(report)), m_built(built) {}
        nlohmann::ordered_json take() override {
            ++m_built;
            return m_report->take();
        }
        void write_to(std::string& out) override {
            ++m_built;
            m_report->write_to(out);
        }
        void drop() override { m_report->drop(); }

    private:
        std::shared_ptr<PendingReport> m_report;
        std::atomic<std::uint64_t>& m_built;
    };
    // pending-reports: end

    void wake() {
        {
            std::lock_guard lock(m_mutex);
            m_scheduled = true;
        }
        m_wake.notify_all();
    }

    void run(std::stop_token stop) {
        static constexpr std::string_view kItem = "[\"game-install-progress\",";
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(m_mutex);
                m_idle = true;
                m_drained.notify_all();
                m_wake.wait(lock, [&] { return m_scheduled || stop.stop_requested(); });
                m_scheduled = false;
                m_idle = false;
            }
            for (;;) {
                auto taken = m_feed.take(std::chrono::steady_clock::now());
                if (taken.later) {
                    std::this_thread::sleep_until(*taken.later);
                    continue;
                }
                if (!taken.batch) break;
                ++m_batches;
                for (auto at = taken.batch->find(kItem); at != std::string::npos;
                     at = taken.batch->find(kItem, at + kItem.size()))
                    ++m_delivered;
                // The page runs the batch.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    shell::PageFeed m_feed;
    std::atomic<std::uint64_t> m_built{0}, m_delivered{0}, m_batches{0};
    std::mutex m_mutex;
    std::condition_variable m_wake, m_drained;
    bool m_scheduled = false;
    bool m_idle = false;
    std::jthread m_page;
};

}  // namespace tolvan::bench
