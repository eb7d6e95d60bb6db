/*
 * Records emitted events in order under one mutex and hands out copies, so a test can inspect them
 * while other threads still emit.
 */
#pragma once

// Every event emitted in a scope (log_capture.hpp captures its log records).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "support/fake_file_ops/log_capture.hpp"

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
    // Keeps emission order, repeats included; the result is empty when nothing of that name was
    // emitted.
    std::vector<nlohmann::ordered_json> named(std::string_view name) const {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : m_events)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

private:
    // Mutable because the const readers must lock it too.
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

}  // namespace tolvan::testing
