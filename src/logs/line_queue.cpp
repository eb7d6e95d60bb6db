#include "logs/line_queue.hpp"

#include <cerrno>

namespace tolvan::logs {
namespace {

// What an emptied batch keeps of its storage: enough for the lines of a
// stream's gathering, not the backlog of a stuck disk.
constexpr std::size_t kKeptBytes = 256 * 1024;
constexpr std::size_t kKeptLines = 4 * 1024;

}  // namespace

std::string_view LineBatch::lines(std::size_t first, std::size_t last) const {
    const std::size_t begin = first == 0 ? 0 : m_ends[first - 1];
    const std::size_t end = last == 0 ? 0 : m_ends[last - 1];
    return std::string_view(m_text).substr(begin, end - begin);
}

LineBatch::DayRun LineBatch::run(std::size_t i) const {
    const std::size_t last = i + 1 < m_days.size() ? m_days[i + 1].first : m_ends.size();
    return {m_days[i].day, m_days[i].first, last};
}

void LineBatch::append(std::string_view day, std::string_view text) {
    if (m_days.empty() || m_days.back().day != day) m_days.push_back({std::string(day), m_ends.size()});
    m_text += text;
    m_ends.push_back(m_text.size());
}

void LineBatch::clear() {
    if (m_text.capacity() > kKeptBytes) std::string().swap(m_text);
    if (m_ends.capacity() > kKeptLines) std::vector<std::size_t>().swap(m_ends);
    m_text.clear();
    m_ends.clear();
    m_days.clear();
}

LineQueue::LineQueue(std::size_t capacity, WriteBatch write_batch, std::chrono::milliseconds gather, Clock& clock)
    : m_capacity(capacity), m_write_batch(std::move(write_batch)), m_gather(gather), m_clock(clock) {
    m_thread = std::thread([this] { work(); });
}

LineQueue::~LineQueue() { shutdown(); }

void LineQueue::push(std::string_view day, std::string_view text) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return;
        }
        m_queue.append(day, text);
        wake = (m_idle && m_queue.size() == 1) || m_queue.size() == kFullBatch;
    }
    // Only a worker waiting on an empty queue needs the line that ends the
    // wait; one gathering wakes on its own, unless the batch grew full. The
    // other lines find it gathering or busy, and wake nobody.
    if (wake) m_queued.notify_one();
}

void LineQueue::work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        // Lines that come in a stream gather until `gather` after the last
        // write: the worker sleeps until then right after each write, so
        // that the lines that come meanwhile need not wake it. The first
        // line after a quiet spell goes out at once, and so does the very
        // first: no write yet is not a write at the clock's epoch, which a
        // machine up for less than `gather` is near.
        if (m_gather.count() > 0 && m_last_write) {
            const auto until = *m_last_write + m_gather;
            if (m_clock.now() < until)
                m_clock.wait_until(lock, m_queued, until, {},
                                   [&] { return m_stopping || m_flushing > 0 || m_queue.size() >= kFullBatch; });
        }
        if (m_queue.empty() && !m_stopping) {
            m_idle = true;
            m_queued.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
            m_idle = false;
            // Gathering still, when the line comes before its end.
            continue;
        }
        if (m_queue.empty()) {
            m_done = true;
            lock.unlock();
            m_drained.notify_all();
            return;
        }
        std::swap(m_writing, m_queue);
        m_busy = true;
        lock.unlock();
        const std::size_t lost = m_write_batch(m_writing);
        m_writing.clear();
        lock.lock();
        m_dropped += lost;
        m_busy = false;
        m_last_write = m_clock.now();
        m_drained.notify_all();
    }
}

void LineQueue::flush() {
    std::unique_lock lock(m_mutex);
    ++m_flushing;
    m_queued.notify_one();
    m_drained.wait(lock, [&] { return (m_queue.empty() && !m_busy) || m_done; });
    --m_flushing;
}

bool LineQueue::flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    ++m_flushing;
    m_queued.notify_one();
    const bool drained = m_drained.wait_for(lock, limit, [&] { return (m_queue.empty() && !m_busy) || m_done; });
    --m_flushing;
    return drained;
}

void LineQueue::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::size_t LineQueue::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::size_t write_fully(const WriteFn& write_fn, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_fn(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace tolvan::logs
