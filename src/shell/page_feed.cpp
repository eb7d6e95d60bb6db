#include "shell/page_feed.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace tolvan::shell {
namespace {

constexpr std::string_view kGameLog = "game-log";
constexpr std::string_view kInstallProgress = "game-install-progress";

std::string text_member(const nlohmann::ordered_json& payload, const char* name) {
    const auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string serialise(const nlohmann::ordered_json& value) { return json::write(value, -1, true); }

// Appends `text` as a JSON string literal, line separators escaped as the
// general serialiser does. False, with nothing appended, when it is not UTF-8.
bool append_string_literal(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool separator = c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
        if (c >= 0x20 && c != '"' && c != '\\' && !separator) continue;
        out.append(text.substr(plain, i - plain));
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (separator) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        plain = i + 1;
    }
    out.append(text.substr(plain));
    out += '"';
    return true;
}

// The two texts of a game line's payload {stream, line} in its usual shape;
// nothing for any other shape.
std::optional<std::pair<const std::string*, const std::string*>> game_line_texts(
    const nlohmann::ordered_json& payload) {
    if (!payload.is_object() || payload.size() != 2) return std::nullopt;
    const auto stream = payload.begin();
    const auto line = std::next(stream);
    if (stream.key() != "stream" || line.key() != "line" || !stream->is_string() || !line->is_string())
        return std::nullopt;
    return std::pair{&stream->get_ref<const std::string&>(), &line->get_ref<const std::string&>()};
}

// What a report built when its batch leaves is counted as while it waits
// (an install's report is about this long).
constexpr std::size_t kPendingBytes = 160;

}  // namespace

std::size_t PageFeed::Segment::bytes() const { return items.size() + pending.size() * kPendingBytes; }

std::string unshown_lines_notice(std::uint64_t count) {
    return "\u2026 " + std::to_string(count) + " lignes non affich\u00e9es";
}

PageFeed::Segment& PageFeed::room_for(std::size_t bytes, bool game_line) {
    if (!m_queue.empty()) {
        auto& tail = m_queue.back();
        const bool lines_left = !game_line || tail.game_lines < m_limits.batch_lines;
        if (tail.items.empty() || (lines_left && tail.bytes() + bytes + 1 <= m_limits.batch_bytes)) return tail;
    }
    m_run_open = false;
    return m_queue.emplace_back();
}

void PageFeed::append_notice() {
    nlohmann::ordered_json notice;
    notice["stream"] = m_unshown_stream;
    notice["line"] = unshown_lines_notice(m_unshown);
    const auto item = "[" + serialise(std::string(kGameLog)) + "," + serialise(notice) + "]";
    auto& segment = room_for(item.size(), false);
    const auto before = segment.items.size();
    if (!segment.items.empty()) segment.items += ',';
    segment.items += item;
    m_queued_bytes += segment.items.size() - before;
    m_run_open = false;
    m_unshown = 0;
}

bool PageFeed::replace_progress(const std::string& install, const std::string& stage, const std::string& item) {
    const auto it = std::find_if(m_progress.begin(), m_progress.end(),
                                 [&](const QueuedProgress& q) { return q.install == install; });
    if (it == m_progress.end() || it->stage != stage) return false;
    auto& segment = m_queue[static_cast<std::size_t>(it->segment - m_front_segment)];
    segment.items.replace(it->offset, it->size, item);
    const auto grown = static_cast<std::ptrdiff_t>(item.size()) - static_cast<std::ptrdiff_t>(it->size);
    const auto shift = [&](std::size_t& offset) {
        if (offset > it->offset) offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + grown);
    };
    for (auto& other : m_progress)
        if (other.segment == it->segment) shift(other.offset);
    for (auto& pending : segment.pending) shift(pending.offset);
    m_queued_bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_queued_bytes) + grown);
    it->size = item.size();
    return true;
}

void PageFeed::note_progress(std::string install, std::string stage, std::size_t offset, std::size_t size) {
    std::erase_if(m_progress, [&](const QueuedProgress& q) { return q.install == install; });
    // The end of an install: a later install of the game starts a run of its own.
    if (stage == "done" || stage == "error") return;
    m_progress.push_back({.install = std::move(install),
                          .stage = std::move(stage),
                          .segment = m_front_segment + m_queue.size() - 1,
                          .offset = offset,
                          .size = size});
}

bool PageFeed::push(std::string_view event, const nlohmann::ordered_json& payload) {
    const bool game_line = event == kGameLog;
    auto full = [&] { return m_queued_lines >= m_limits.lines || m_queued_bytes >= m_limits.bytes; };
    auto drop = [&] {
        ++m_unshown;
        ++m_dropped_total;
        const auto stream = payload.find("stream");
        m_unshown_stream = stream != payload.end() && stream->is_string() ? stream->get<std::string>() : "stdout";
    };
    if (game_line) {
        // Checked before serialising: a flood costs nothing while the page is behind.
        std::lock_guard lock(m_mutex);
        if (full()) {
            drop();
            return false;
        }
    }
    // A game line of the usual shape joins a run of lines of its stream:
    // ["game-log", stream, [line, ...]], far less text for the page to read.
    thread_local std::string item;
    item.clear();
    const auto texts = game_line ? game_line_texts(payload) : std::nullopt;
    // The stream of the run this line joins; null when it goes out on its own.
    const std::string* const run_stream =
        texts && is_valid_utf8(*texts->first) && append_string_literal(item, *texts->second) ? texts->first : nullptr;
    const bool in_run = run_stream != nullptr;
    if (!in_run) {
        item += '[';
        json::append_ascii_string(item, event);
        item += ',';
        item += serialise(payload);
        item += ']';
    }
    const bool progress = event == kInstallProgress && payload.is_object();
    std::string install, stage;
    if (progress) {
        install = text_member(payload, "tenant") + '\n' + text_member(payload, "channel");
        stage = text_member(payload, "stage");
    }
    std::lock_guard lock(m_mutex);
    // Still waiting for the page: the newer report of the same stage stands in its place.
    if (progress && replace_progress(install, stage, item)) return false;
    if (game_line) {
        if (full()) {
            drop();
            return false;
        }
        // Room again: the notice stands where the lines were left out.
        if (m_unshown > 0) append_notice();
    }
    auto& segment = room_for(item.size(), game_line);
    const auto before = segment.items.size();
    if (in_run && m_run_open && m_run_stream == *run_stream) {
        segment.items.resize(segment.items.size() - 2);  // reopen the run's "]]"
        segment.items += ',';
        segment.items += item;
        segment.items += "]]";
    } else if (in_run) {
        if (!segment.items.empty()) segment.items += ',';
        segment.items += R"(["game-log",)";
        append_string_literal(segment.items, *run_stream);
        segment.items += ",[";
        segment.items += item;
        segment.items += "]]";
        m_run_open = true;
        m_run_stream = *run_stream;
    } else {
        if (!segment.items.empty()) segment.items += ',';
        if (progress) note_progress(std::move(install), std::move(stage), segment.items.size(), item.size());
        segment.items += item;
        m_run_open = false;
    }
    m_queued_bytes += segment.items.size() - before;
    if (game_line) {
        ++segment.game_lines;
        ++m_queued_lines;
    }
    if (m_state != State::Idle) return false;
    m_state = State::Scheduled;
    return true;
}

bool PageFeed::push_pending(std::string_view event, std::shared_ptr<PendingReport> report) {
    thread_local std::string head;
    head.assign(1, '[');
    json::append_ascii_string(head, event);
    head += ',';
    std::lock_guard lock(m_mutex);
    // A report queued before it no longer stands for the latest of its install.
    if (event == kInstallProgress) m_progress.clear();
    auto& segment = room_for(head.size() + kPendingBytes, false);
    const auto before = segment.bytes();
    if (!segment.items.empty()) segment.items += ',';
    segment.items += head;
    segment.pending.push_back({.offset = segment.items.size(), .report = std::move(report)});
    segment.items += ']';
    m_run_open = false;
    m_queued_bytes += segment.bytes() - before;
    if (m_state != State::Idle) return false;
    m_state = State::Scheduled;
    return true;
}

PageFeed::Take PageFeed::take(Instant now) {
    std::unique_lock lock(m_mutex);
    if (m_state == State::Busy) {
        // The page has run the last batch: it rests before the next one.
        m_rest_until = now + m_limits.rest;
        m_state = State::Scheduled;
    }
    // Lines left out after everything queued: the notice ends the queue.
    if (m_unshown > 0 && m_queue.size() <= 1) append_notice();
    if (m_queue.empty()) {
        m_state = State::Idle;
        return {};
    }
    m_state = State::Scheduled;
    if (now < m_rest_until) return {.batch = std::nullopt, .later = m_rest_until};
    Segment segment = std::move(m_queue.front());
    m_queue.pop_front();
    // Its reports go to the page now: newer ones are queued anew.
    std::erase_if(m_progress, [&](const QueuedProgress& q) { return q.segment == m_front_segment; });
    ++m_front_segment;
    if (m_queue.empty()) m_run_open = false;
    m_queued_lines -= segment.game_lines;
    m_queued_bytes -= segment.bytes();
    m_state = State::Busy;
    // Its reports are built now, outside the lock: their emitters fold newer
    // reports into them under a lock of their own until they are taken.
    lock.unlock();
    std::string batch;
    batch.reserve(segment.bytes() + 2);
    batch += '[';
    std::size_t copied = 0;
    for (const auto& pending : segment.pending) {
        batch.append(segment.items, copied, pending.offset - copied);
        pending.report->write_to(batch);
        copied = pending.offset;
    }
    batch.append(segment.items, copied);
    batch += ']';
    return {.batch = std::move(batch), .later = std::nullopt};
}

void PageFeed::discard() {
    std::lock_guard lock(m_mutex);
    for (auto& segment : m_queue)
        for (auto& pending : segment.pending) pending.report->drop();
    m_queue.clear();
    m_progress.clear();
    m_queued_lines = 0;
    m_queued_bytes = 0;
    m_run_open = false;
    m_unshown = 0;
    m_state = State::Idle;
}

std::uint64_t PageFeed::dropped_lines() const {
    std::lock_guard lock(m_mutex);
    return m_dropped_total;
}

}  // namespace tolvan::shell
