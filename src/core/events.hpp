#pragma once

// How subsystems tell the front end something happened. The shell implements
// it (the GTK window, the headless shell of the command-line client and tests).

#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers `payload` to every listener of `event`. Callable from any thread.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event (for code paths with nobody listening).
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace tolvan
