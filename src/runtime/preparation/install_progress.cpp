#include "runtime/preparation/install_progress.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/json.hpp"

namespace tolvan::runtime::preparation {

nlohmann::ordered_json progress_payload(const InstallProgress& progress, std::string_view tenant,
                                        std::string_view channel) {
    nlohmann::ordered_json out;
    out["stage"] = progress.stage;
    out["current"] = progress.current;
    out["total"] = progress.total;
    out["current_file"] = progress.current_file ? nlohmann::ordered_json(*progress.current_file) : nullptr;
    if (progress.retry_attempt) out["retry_attempt"] = *progress.retry_attempt;
    if (progress.retry_max) out["retry_max"] = *progress.retry_max;
    out["tenant"] = tenant;
    out["channel"] = channel;
    return out;
}

ProgressText::ProgressText(std::string_view tenant, std::string_view channel) {
    m_names = R"(,"tenant":)";
    json::append_ascii_string(m_names, tenant);
    m_names += R"(,"channel":)";
    json::append_ascii_string(m_names, channel);
    m_names += '}';
}

void ProgressText::append(std::string& out, const InstallProgress& progress) const {
    const auto number = [&](std::uint64_t value) {
        char digits[20];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        out.append(digits, end);
    };
    out += R"({"stage":)";
    json::append_ascii_string(out, progress.stage);
    out += R"(,"current":)";
    number(progress.current);
    out += R"(,"total":)";
    number(progress.total);
    out += R"(,"current_file":)";
    if (progress.current_file) json::append_ascii_string(out, *progress.current_file);
    else out += "null";
    if (progress.retry_attempt) {
        out += R"(,"retry_attempt":)";
        number(*progress.retry_attempt);
    }
    if (progress.retry_max) {
        out += R"(,"retry_max":)";
        number(*progress.retry_max);
    }
    out += m_names;
}

namespace {

// `to` made a copy of `from`, in the room `to` has.
void assign(InstallProgress& to, const InstallProgress& from) {
    to.stage.assign(from.stage);
    to.current = from.current;
    to.total = from.total;
    if (!from.current_file) to.current_file.reset();
    else if (to.current_file) to.current_file->assign(*from.current_file);
    else to.current_file = from.current_file;
    to.retry_attempt = from.retry_attempt;
    to.retry_max = from.retry_max;
}

// One install's reports on their way to the page: while the last one waits
// there, a newer one of the same stage takes its place, so of two reports a
// file only those the page receives are ever turned into JSON.
class ProgressRun {
public:
    ProgressRun(EventSink& events, std::string tenant, std::string channel)
        : m_events(events),
          m_names(std::make_shared<const Names>(Names{
              .text = ProgressText(tenant, channel), .tenant = std::move(tenant), .channel = std::move(channel)})) {}

    void report(const InstallProgress& progress) {
        std::lock_guard lock(m_mutex);  // reports leave in the order they come
        if (m_waiting && m_waiting->replace(progress)) return;
        m_waiting = std::make_shared<Waiting>(progress, m_names);
        m_events.emit_pending(kProgressEvent, m_waiting);
    }

private:
    struct Names {
        ProgressText text;
        std::string tenant;
        std::string channel;
    };
    class Waiting final : public PendingReport {
    public:
        Waiting(const InstallProgress& progress, std::shared_ptr<const Names> names)
            : m_latest(progress), m_names(std::move(names)) {}
        // Takes the place of the report held, unless that one is out or of another stage.
        bool replace(const InstallProgress& progress) {
            std::lock_guard lock(m_mutex);
            if (m_out || progress.stage != m_latest.stage) return false;
            assign(m_latest, progress);  // in the room of the report it replaces
            return true;
        }
        nlohmann::ordered_json take() override {
            std::lock_guard lock(m_mutex);
            m_out = true;
            return progress_payload(m_latest, m_names->tenant, m_names->channel);
        }
        void write_to(std::string& out) override {
            std::lock_guard lock(m_mutex);
            m_out = true;
            m_names->text.append(out, m_latest);
        }
        void drop() override {
            std::lock_guard lock(m_mutex);
            m_out = true;
        }

    private:
        std::mutex m_mutex;
        bool m_out = false;
        InstallProgress m_latest;
        std::shared_ptr<const Names> m_names;
    };

    EventSink& m_events;
    std::shared_ptr<const Names> m_names;
    std::mutex m_mutex;
    std::shared_ptr<Waiting> m_waiting;
};

}  // namespace

ProgressSink launch_progress_sink(EventSink& events, std::string tenant, std::string channel) {
    return [run = std::make_shared<ProgressRun>(events, std::move(tenant), std::move(channel))](
               const InstallProgress& progress) {
        if (progress.stage == "done") return;
        run->report(progress);
    };
}

namespace {

// Reporters on several threads compute `current` and then deliver; without
// an order between the two, a smaller value could reach the front end after
// a larger one. Delivery is serialised (one short lock, never held while
// computing) and clamped to what was already delivered.
ProgressSink monotonic(ProgressSink sink) {
    struct Gate {
        std::mutex mutex;
        std::uint64_t delivered = 0;
        InstallProgress clamped;
    };
    return [sink = std::move(sink), gate = std::make_shared<Gate>()](const InstallProgress& progress) {
        std::lock_guard lock(gate->mutex);
        // Never past its total either: bytes counted as done that the total
        // did not announce (265,810 of 204,691 while verifying a fresh
        // install) would show a bar past its end.
        const auto current = std::min(std::max(progress.current, gate->delivered), progress.total);
        gate->delivered = std::max(gate->delivered, current);
        if (current == progress.current) return sink(progress);
        // Two reports a file: the copy reuses the room of the last one.
        assign(gate->clamped, progress);
        gate->clamped.current = current;
        sink(gate->clamped);
    };
}

}  // namespace

InstallProgressState::InstallProgressState(Clock& clock, ProgressSink sink, std::uint64_t total)
    : m_bytes(std::make_shared<download::ProgressState>(clock, monotonic(std::move(sink)), total == 0 ? 1 : total)) {}

void InstallProgressState::add_total(std::uint64_t bytes) {
    if (bytes > 0) m_bytes->total.fetch_add(bytes);
}

void InstallProgressState::emit_step(std::optional<std::string_view> file, std::uint64_t done,
                                     std::uint64_t in_flight) {
    auto& s = *m_bytes;
    // Not stamped into the byte ticks' throttle: with many small files a
    // start or an end is reported every few milliseconds, and each stamp
    // would silence the ticks, so a download would read as a verification
    // with no speed. The ticks keep their own 100 ms cadence.
    // Each thread's report is built in the room of its last one: two a file.
    thread_local InstallProgress progress;
    if (!file) progress.current_file.reset();
    else if (progress.current_file) progress.current_file->assign(*file);
    else progress.current_file.emplace(*file);
    progress.stage = s.stage_for_file(file);
    progress.current = s.raise_current(done + in_flight);
    progress.total = s.total.load();
    progress.retry_attempt.reset();
    progress.retry_max.reset();
    s.sink()(progress);
}

void InstallProgressState::note_file(std::optional<std::string_view> label) {
    {
        std::lock_guard lock(m_current_mutex);
        if (!label) m_current.reset();
        else if (m_current) m_current->assign(*label);
        else m_current.emplace(*label);
    }
    // The file just announced, without a second look under the lock.
    emit_step(label, m_bytes->done.load(), m_bytes->in_flight_bytes());
}

// Out of flight before it counts as done: a report in between then reads the
// file in neither, never in both.
void InstallProgressState::file_done(std::string_view label, std::uint64_t bytes) {
    m_bytes->retire_in_flight(label);
    count_done(label, bytes);
}

void InstallProgressState::file_done(download::FileInFlight& file, std::uint64_t bytes) {
    m_bytes->retire_in_flight(file);
    count_done(file.label, bytes);
}

void InstallProgressState::count_done(std::string_view label, std::uint64_t bytes) {
    const auto done = m_bytes->done.fetch_add(bytes) + bytes;
    emit_step(label, done, m_bytes->in_flight_bytes());
}

void InstallProgressState::emit_retry(std::uint32_t attempt, std::uint32_t max) {
    auto& s = *m_bytes;
    const auto in_flight = s.in_flight_bytes();
    InstallProgress progress;
    progress.stage = "retrying";
    {
        std::unique_lock lock(m_current_mutex, std::try_to_lock);
        if (lock.owns_lock()) progress.current_file = m_current;
    }
    progress.current = s.raise_current(s.done.load() + in_flight);
    progress.total = s.total.load();
    progress.retry_attempt = attempt;
    progress.retry_max = max;
    s.sink()(progress);
}

namespace {
// A stage reported at the bytes reached so far, whatever the file.
void emit_stage(download::ProgressState& s, const char* stage, std::optional<std::string> label) {
    InstallProgress progress;
    progress.stage = stage;
    progress.current = std::max(s.done.load(), s.highest_current.load());
    const auto total = s.total.load();
    progress.total = total == 0 ? 1 : total;
    progress.current_file = std::move(label);
    s.sink()(progress);
}
}  // namespace

void InstallProgressState::emit_extracting(std::optional<std::string> label) {
    emit_stage(*m_bytes, "extracting", std::move(label));
}

void InstallProgressState::emit_verifying(std::string label) { emit_stage(*m_bytes, "verifying", std::move(label)); }

void InstallProgressState::emit_done() {
    InstallProgress progress;
    progress.stage = "done";
    progress.current = progress.total = m_bytes->total.load();
    m_bytes->sink()(progress);
}

download::ActivityObserver InstallProgressState::activity_observer() {
    return [state = m_bytes](std::string_view name, bool active) { state->mark_downloading(name, active); };
}

download::ProgressFn InstallProgressState::ticker(std::string label) {
    return download::tick_progress(m_bytes, std::move(label));
}

download::ProgressFn InstallProgressState::ticker(download::FileInFlight& file) {
    return download::tick_progress(*m_bytes, file);
}

}  // namespace tolvan::runtime::preparation
