/*
 * Turns the byte counts of concurrent transfers into progress events, at most one per 100 ms. A
 * tick replaces its file's count, moves the shared in-flight sum by the difference, and may then
 * send done plus in-flight bytes to the sink. Counts live either in slots found by label or in a
 * FileInFlight the caller holds, and both feed the same sum. A sharded list of names, together
 * with each file's transfer counter, decides whether an event says "downloading" or "verifying".
 */
#include <algorithm>
#include <cstring>

#include "download/download.hpp"

namespace tolvan::download {

ProgressState::ProgressState(Clock& clock, Sink sink, std::uint64_t total_bytes)
    : total(total_bytes), m_clock(clock), m_sink(std::move(sink)), m_start(clock.now()) {}

std::uint64_t ProgressState::elapsed_ms() const {
    const auto elapsed = m_clock.now() - m_start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Keeps the shown count from falling when a transfer restarts: after 100, a candidate of 40
// returns 100. A failed exchange reloads seen, so the loop also ends once another thread has
// stored something larger.
std::uint64_t ProgressState::raise_current(std::uint64_t candidate) {
    std::uint64_t seen = highest_current.load();
    while (candidate > seen && !highest_current.compare_exchange_weak(seen, candidate)) {}
    return std::max(seen, candidate);
}

// The slot stays in the caller's pointer, so later ticks skip the shard lock and the lookup.
void ProgressState::set_in_flight(std::shared_ptr<InFlightSlot>& slot, std::string_view label, std::uint64_t bytes) {
    for (;;) {
        if (!slot) {
            auto fresh = std::make_shared<InFlightSlot>();
            std::string key(label);
            auto& shard = slot_shard(label);
            std::lock_guard lock(shard.mutex);
            slot = shard.slots.try_emplace(std::move(key), std::move(fresh)).first->second;
        }
        std::uint64_t before = slot->bytes.load();
        // An exchange rather than a plain store: writing over kRetired would add bytes to the sum
        // that no retire could find again to take out.
        while (before != InFlightSlot::kRetired && !slot->bytes.compare_exchange_weak(before, bytes)) {}
        if (before == InFlightSlot::kRetired) {
            // Its file was done; the label's next transfer counts anew.
            slot.reset();
            continue;
        }
        m_in_flight_sum.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(before));
        return;
    }
}

void ProgressState::retire_in_flight(std::string_view label) {
    std::shared_ptr<InFlightSlot> slot;
    {
        auto& shard = slot_shard(label);
        std::lock_guard lock(shard.mutex);
        const auto it = shard.slots.find(label);
        if (it == shard.slots.end()) return;
        slot = std::move(it->second);
        shard.slots.erase(it);
    }
    // The slot has left the table first, so a tick that meets kRetired creates a new one instead
    // of finding this one again. The exchange also picks up a count stored since the erase.
    const std::uint64_t before = slot->bytes.exchange(InFlightSlot::kRetired);
    m_in_flight_sum.fetch_sub(static_cast<std::int64_t>(before));
}

void ProgressState::set_in_flight(FileInFlight& file, std::uint64_t bytes) {
    const std::uint64_t before = file.bytes.exchange(bytes);
    m_in_flight_sum.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(before));
}

// Leaves zero and no retired mark, so a later tick puts the file's bytes back into the sum.
void ProgressState::retire_in_flight(FileInFlight& file) {
    m_in_flight_sum.fetch_sub(static_cast<std::int64_t>(file.bytes.exchange(0)));
}

std::uint64_t ProgressState::in_flight_bytes() const {
    // A count and the sum are updated in two steps, so a retire can subtract before the matching
    // add has landed and leave the sum below zero for a moment.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(m_in_flight_sum.load(), 0));
}

ProgressState::DownloadingShard& ProgressState::downloading_shard(std::string_view label) {
    // The length and the last eight bytes pick the shard: the names end in
    // a content hash or a version, and a full hash of each name cost more
    // than the look it leads to.
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(label.size(), sizeof tail);
    std::memcpy(&tail, label.data() + label.size() - n, n);
    const std::uint64_t mixed = (tail ^ label.size()) * 0x9E3779B97F4A7C15ULL;
    // The top four bits give 0 to 15, and the modulo keeps that within the table.
    return m_downloading[(mixed >> 60) % m_downloading.size()];
}

namespace {
// Only the first `live` entries count; those behind them are old names kept for their storage.
// Returning `live` means not found.
std::size_t live_index(const std::vector<std::string>& labels, std::size_t live, std::string_view label) {
    for (std::size_t i = 0; i < live; ++i)
        if (labels[i] == label) return i;
    return live;
}
}  // namespace

bool ProgressState::downloading_by_name(std::string_view label) {
    if (m_downloading_live.load() == 0) return false;
    auto& shard = downloading_shard(label);
    std::lock_guard lock(shard.mutex);
    return live_index(shard.labels, shard.live, label) < shard.live;
}

std::string_view ProgressState::stage_for_file(const std::optional<std::string_view>& label) {
    if (!label) return "preparing";
    return downloading_by_name(*label) ? "downloading" : "verifying";
}

std::string_view ProgressState::stage_for_file(const FileInFlight& file) {
    return file.transfers.load() > 0 || downloading_by_name(file.label) ? "downloading" : "verifying";
}

void ProgressState::mark_downloading(std::string_view label, bool active) {
    auto& shard = downloading_shard(label);
    std::lock_guard lock(shard.mutex);
    const std::size_t at = live_index(shard.labels, shard.live, label);
    if (active) {
        if (at < shard.live) return;
        // In the room a finished transfer's name left, where there is one.
        if (shard.live < shard.labels.size()) shard.labels[shard.live].assign(label);
        else shard.labels.emplace_back(label);
        ++shard.live;
        ++m_downloading_live;
    } else if (at < shard.live) {
        // Lowered first, so it indexes the last live name: ending a in [a, b, c] gives [c, b, a]
        // with two live.
        --shard.live;
        --m_downloading_live;
        std::swap(shard.labels[at], shard.labels[shard.live]);
    }
}

void progress_tick(ProgressState& state, std::string_view label, std::uint64_t bytes) {
    std::shared_ptr<InFlightSlot> slot;
    progress_tick(state, slot, label, bytes);
}

namespace {
// The event of a tick under `label` at the stage `stage_of` gives, unless
// another was sent less than 100 ms ago.
template <class StageOf>
void emit_tick(ProgressState& state, std::string_view label, StageOf stage_of) {
    const std::uint64_t now = state.elapsed_ms();
    std::uint64_t last = state.last_emit_ms.load();
    // Another thread may have stored a later time than `now`; a bare subtraction would wrap and
    // pass the limit.
    const std::uint64_t since = now > last ? now - last : 0;
    if (since < 100) return;
    // One swap: of several ticks in the same window, only the winner emits.
    if (!state.last_emit_ms.compare_exchange_strong(last, now)) return;
    InstallProgress event;
    event.current = state.raise_current(state.done.load() + state.in_flight_bytes());
    event.stage = stage_of();
    event.total = state.total.load();
    event.current_file = std::string(label);
    if (state.sink()) state.sink()(event);
}
}  // namespace

void progress_tick(ProgressState& state, std::shared_ptr<InFlightSlot>& slot, std::string_view label,
                   std::uint64_t bytes) {
    state.set_in_flight(slot, label, bytes);
    emit_tick(state, label, [&] { return state.stage_for_file(label); });
}

void progress_tick(ProgressState& state, FileInFlight& file, std::uint64_t bytes) {
    state.set_in_flight(file, bytes);
    emit_tick(state, file.label, [&] { return state.stage_for_file(file); });
}

ProgressFn tick_progress(std::shared_ptr<ProgressState> state, std::string label) {
    return [state = std::move(state), label = std::move(label), slot = std::shared_ptr<InFlightSlot>()](
               std::uint64_t bytes) mutable { progress_tick(*state, slot, label, bytes); };
}

// Both objects must outlive the returned function, which holds bare pointers to them.
ProgressFn tick_progress(ProgressState& state, FileInFlight& file) {
    // Two pointers: held inside the std::function, without an allocation.
    return FileTicker{&state, &file};
}

ActivityGuard::ActivityGuard(std::shared_ptr<const ActivityObserver> observer, std::string_view name)
    : m_observer(std::move(observer)), m_name(name) {
    if (m_observer && *m_observer) (*m_observer)(m_name, true);
}

// Counts transfers rather than setting a flag, so overlapping guards on one file keep it at
// "downloading" until the last is gone.
ActivityGuard::ActivityGuard(FileInFlight& file) : m_name(file.label), m_file(&file) { ++file.transfers; }

ActivityGuard::~ActivityGuard() {
    if (m_file) --m_file->transfers;
    else if (m_observer && *m_observer) (*m_observer)(m_name, false);
}

}  // namespace tolvan::download
