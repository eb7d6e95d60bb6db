#include "shell/page_feed.hpp"

#include "core/text.hpp"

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

// A game line, {stream, line}, written straight from its two texts: the
// flood's common case, several times cheaper than the general serialiser.
bool append_game_line(std::string& out, const nlohmann::ordered_json& payload) {
    if (!payload.is_object() || payload.size() != 2) return false;
    const auto stream = payload.find("stream");
    const auto line = payload.find("line");
    if (stream == payload.end() || line == payload.end() || !stream->is_string() || !line->is_string()) return false;
    if (stream != payload.begin()) return false;  // members in their usual order only
    const auto mark = out.size();
    out += R"(["game-log",{"stream":)";
    if (!append_string_literal(out, stream->get_ref<const std::string&>())) {
        out.resize(mark);
        return false;
    }
    out += R"(,"line":)";
    if (!append_string_literal(out, line->get_ref<const std::string&>())) {
        out.resize(mark);
        return false;
    }
    out += "}]";
    return true;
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
    thread_local std::string item;
    item.clear();
    if (!game_line || !append_game_line(item, payload)) {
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
    if (!m_items.empty()) m_items += ',';
    m_items += item;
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
    m_game_lines = 0;
    m_state = State::Busy;
    return batch;
}

std::uint64_t PageFeed::dropped_lines() const {
    std::lock_guard lock(m_mutex);
    return m_dropped_total;
}

}  // namespace tolvan::shell
