#include "logs/line_queue.hpp"

#include <cerrno>

namespace tolvan::logs {

LineQueue::LineQueue(std::size_t capacity, WriteBatch write_batch)
    : m_capacity(capacity), m_write_batch(std::move(write_batch)) {
    m_thread = std::thread([this] { work(); });
}

LineQueue::~LineQueue() { shutdown(); }

void LineQueue::push(QueuedLine line) {
    bool was_empty = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return;
        }
        was_empty = m_queue.empty();
        m_queue.push_back(std::move(line));
    }
    // The worker waits only on an empty queue: the line that ends the wait is
    // the one that wakes it, the others find it busy.
    if (was_empty) m_queued.notify_one();
}

void LineQueue::work() {
    while (true) {
        std::deque<QueuedLine> batch;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
            if (m_queue.empty() && m_stopping) {
                m_done = true;
                lock.unlock();
                m_drained.notify_all();
                return;
            }
            batch.swap(m_queue);
            m_busy = true;
        }
        const std::size_t lost = m_write_batch(batch);
        {
            std::lock_guard lock(m_mutex);
            m_dropped += lost;
            m_busy = false;
        }
        m_drained.notify_all();
    }
}

void LineQueue::flush() {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [&] { return (m_queue.empty() && !m_busy) || m_done; });
}

bool LineQueue::flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, limit, [&] { return (m_queue.empty() && !m_busy) || m_done; });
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
