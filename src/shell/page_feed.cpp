#include "shell/page_feed.hpp"

#include "core/text.hpp"

#include <optional>
#include <utility>

namespace tolvan::shell {
namespace {

constexpr std::string_view kGameLog = "game-log";

std::string serialise(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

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
std::optional<std::pair<const std::string*, const std::string*>> game_line_texts(const nlohmann::ordered_json& payload) {
    if (!payload.is_object() || payload.size() != 2) return std::nullopt;
    const auto stream = payload.begin();
    const auto line = std::next(stream);
    if (stream.key() != "stream" || line.key() != "line" || !stream->is_string() || !line->is_string())
        return std::nullopt;
    return std::pair{&stream->get_ref<const std::string&>(), &line->get_ref<const std::string&>()};
}

}  // namespace

std::string unshown_lines_notice(std::uint64_t count) {
    return "\u2026 " + std::to_string(count) + " lignes non affich\u00e9es";
}

bool PageFeed::push(std::string_view event, const nlohmann::ordered_json& payload) {
    const bool game_line = event == kGameLog;
    auto full = [&] { return m_game_lines >= m_limits.lines || m_items.size() >= m_limits.bytes; };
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
        item += serialise(std::string(event));
        item += ',';
        item += serialise(payload);
        item += ']';
    }
    std::lock_guard lock(m_mutex);
    if (game_line) {
        if (full()) {
            drop();
            return false;
        }
        ++m_game_lines;
    }
    if (in_run && m_run_open && m_run_stream == *run_stream) {
        m_items.resize(m_items.size() - 2);  // reopen the run's "]]"
        m_items += ',';
        m_items += item;
        m_items += "]]";
    } else if (in_run) {
        if (!m_items.empty()) m_items += ',';
        m_items += R"(["game-log",)";
        append_string_literal(m_items, *run_stream);
        m_items += ",[";
        m_items += item;
        m_items += "]]";
        m_run_open = true;
        m_run_stream = *run_stream;
    } else {
        if (!m_items.empty()) m_items += ',';
        m_items += item;
        m_run_open = false;
    }
    if (m_state != State::Idle) return false;
    m_state = State::Scheduled;
    return true;
}

std::optional<std::string> PageFeed::take() {
    std::lock_guard lock(m_mutex);
    if (m_unshown > 0) {
        // The lines were left out after everything queued, so the notice ends the batch.
        nlohmann::ordered_json notice;
        notice["stream"] = m_unshown_stream;
        notice["line"] = unshown_lines_notice(m_unshown);
        if (!m_items.empty()) m_items += ',';
        m_items += "[" + serialise(std::string(kGameLog)) + "," + serialise(notice) + "]";
        m_unshown = 0;
        m_run_open = false;
    }
    if (m_items.empty()) {
        m_state = State::Idle;
        return std::nullopt;
    }
    std::string batch;
    batch.reserve(m_items.size() + 2);
    batch += '[';
    batch += m_items;
    batch += ']';
    m_items.clear();
    m_run_open = false;
    m_game_lines = 0;
    m_state = State::Busy;
    return batch;
}

std::uint64_t PageFeed::dropped_lines() const {
    std::lock_guard lock(m_mutex);
    return m_dropped_total;
}

}  // namespace tolvan::shell
