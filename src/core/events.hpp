#pragma once

// How subsystems tell the front end something happened. The shell implements
// it (the GTK window, the headless shell of the command-line client and tests).

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tolvan {

// A report whose payload is built only when it is delivered. While it waits,
// its emitter may fold newer reports of the same run into it, so a report
// that a newer one replaced before delivery is never built nor serialised.
// Thread-safe: the emitter updates it while the deliverer takes it.
class PendingReport {
public:
    virtual ~PendingReport() = default;
    // The payload of the newest report it stands for, called once when it is
    // delivered; newer reports then go out as a report of their own.
    virtual nlohmann::ordered_json take() = 0;
    // The same payload appended to `out` as the page reads it, JSON text with
    // everything beyond ASCII escaped, in place of take(): a report that
    // knows its shape writes it without building a value.
    virtual void write_to(std::string& out) { out += json::write(take(), -1, true); }
    // Never delivered (the page was replaced): newer reports go out anew.
    virtual void drop() = 0;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers `payload` to every listener of `event`. Callable from any thread.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Delivers `report` to the listeners of `event`, built when they take it;
    // a sink that delivers at once builds it at once.
    virtual void emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) {
        emit(event, report->take());
    }
};

// Drops every event (for code paths with nobody listening).
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void emit_pending(std::string_view, std::shared_ptr<PendingReport> report) override { report->drop(); }
};

}  // namespace tolvan
