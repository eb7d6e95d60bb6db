/*
 * A sink registered with the log for the lifetime of the capture turns each record into strings of
 * its own and stores it under the sink's mutex. The queries work on a copy of that list taken
 * under the same mutex, so other threads can go on logging while a test examines the result.
 */
#pragma once

// Captures the log records written while it lives (from every thread).

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tolvan::testing {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
    // Keyed by field name, so when a record repeats a key the last value stays.
    std::map<std::string, std::string> fields;
    std::string text;  // the message with its fields, as a log line shows them
};

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()) { log::add_sink(m_sink); }
    ~LogCapture() { log::remove_sink(m_sink); }
    // A copy would share the sink, and the first of the two to be destroyed would unregister it
    // for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->records;
    }
    // Records whose message is exactly `message`.
    std::vector<CapturedRecord> with_message(const std::string& message) const {
        std::vector<CapturedRecord> out;
        // The loop keeps the returned temporary vector alive until it ends, so the references stay
        // valid.
        for (auto& r : records())
            if (r.message == message) out.push_back(r);
        return out;
    }
    std::size_t count(const std::string& message) const { return with_message(message).size(); }
    // True when some record's text (message and fields) contains `needle`.
    bool any_contains(std::string_view needle) const {
        for (const auto& r : records())
            if (r.text.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<CapturedRecord> at_least(log::Level level) const {
        std::vector<CapturedRecord> out;
        for (auto& r : records())
            if (r.level <= level) out.push_back(r);
        return out;
    }
    // The sink stays registered, so later records are still captured.
    void clear() {
        std::lock_guard lock(m_sink->mutex);
        m_sink->records.clear();
    }

private:
    struct Sink final : log::Sink {
        void write(const log::Record& record) override {
            // The record is built before the lock is taken, so formatting does not hold up other
            // threads that log or read.
            CapturedRecord r{record.level,
                             std::string(record.target),
                             std::string(record.message),
                             {},
                             log::message_with_fields(record.message, record.fields)};
            for (const auto& f : record.fields) r.fields[std::string(f.key)] = std::string(f.value());
            std::lock_guard lock(mutex);
            records.push_back(std::move(r));
        }
        mutable std::mutex mutex;
        std::vector<CapturedRecord> records;
    };
    std::shared_ptr<Sink> m_sink;
};

}  // namespace tolvan::testing
