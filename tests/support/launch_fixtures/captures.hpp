#pragma once

// Test captures: every emitted event, and every log record of a scope.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/log.hpp"

namespace tolvan::testing {

class CapturingEvents final : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<nlohmann::ordered_json> named(std::string_view name) const {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : m_events)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

struct CapturedRecord {
    log::Level level;
    std::string message;
    std::string text;  // message with its fields
};

// Installs itself as a log sink for its lifetime.
class CapturedLogs {
public:
    CapturedLogs() : m_sink(std::make_shared<Sink>()) { log::add_sink(m_sink); }
    ~CapturedLogs() { log::remove_sink(m_sink); }
    CapturedLogs(const CapturedLogs&) = delete;
    CapturedLogs& operator=(const CapturedLogs&) = delete;

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->records;
    }
    int count(std::string_view message) const {
        int n = 0;
        for (const auto& r : records()) n += r.message == message;
        return n;
    }
    // True when some record's text (message and fields) contains `needle`.
    bool any_contains(std::string_view needle) const {
        for (const auto& r : records())
            if (r.text.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    struct Sink final : log::Sink {
        void write(const log::Record& record) override {
            std::lock_guard lock(mutex);
            records.push_back({record.level, std::string(record.message),
                               log::message_with_fields(record.message, record.fields)});
        }
        mutable std::mutex mutex;
        std::vector<CapturedRecord> records;
    };
    std::shared_ptr<Sink> m_sink;
};

}  // namespace tolvan::testing
