/*
 * Converts between written dates and time counted from 1970 UTC: it parses RFC 3339 timestamps and
 * HTTP dates into Unix milliseconds and formats time points as RFC 3339 text. Both parsers split
 * the text into fields and hand them to unix_seconds, which checks the ranges and does the
 * calendar arithmetic; HTTP dates pass through http_ms on the way, which folds a leap second. Text
 * that does not parse gives an empty optional. Formatting goes through put_date_time, whose last
 * result each thread keeps for put_rfc3339_utc.
 */
#include "core/dates.hpp"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace tolvan {

namespace {

// On failure `out` may hold a partial value, so it counts only when the answer is true.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t k = pos; k < pos + count; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        out = out * 10 + (text[k] - '0');
    }
    return true;
}

// Unix seconds of a civil date and time at `offset_seconds` east of UTC; none
// for an impossible date or time (a second of 60 is let through).
std::optional<std::int64_t> unix_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                         std::int64_t minute, std::int64_t second, std::int64_t offset_seconds) {
    // Checked before the casts below, which would otherwise turn an out-of-range number into a
    // different, plausible one.
    if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses days the month lacks, such as 30 February, or 29 February 2023.
    if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // A zone east of UTC is ahead of it, so its offset is subtracted: 1970-01-01 02:00:00 at
    // +02:00 is 7200 - 7200 = 0.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads forward over a text that must outlive it. There is no way back: a number() that fails has
// already consumed its digits, so callers give up on the whole text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    void skip_space() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    }
    bool done() {
        skip_space();
        return m_pos == m_text.size();
    }
    // Stops after `max_digits` and leaves further digits unread: "12345" with a maximum of 4 gives
    // 1234, and the "5" then fails whatever is expected next. The small maximum also keeps `v`
    // from overflowing.
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits, std::size_t* count = nullptr) {
        std::size_t n = 0;
        std::int64_t v = 0;
        while (m_pos < m_text.size() && n < max_digits && is_digit(m_text[m_pos])) {
            v = v * 10 + (m_text[m_pos++] - '0');
            ++n;
        }
        if (n < min_digits) return std::nullopt;
        if (count) *count = n;
        return v;
    }
    // Empty when no letter is next. The view is not null-terminated, so users must compare it with
    // its length.
    std::string_view word() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_letter(m_text[m_pos])) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    bool literal(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // The '\0' at the end matches no letter, digit or sign, so callers need no separate end test.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Answers 1 to 12, or 0 for an unknown name. Case does not matter, and the length is tested first
// because the comparison reads three characters.
int month_of(std::string_view name) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return 0;
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(name.data(), months[i], 3) == 0) return i + 1;
    return 0;
}

std::optional<std::int64_t> http_ms(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                    std::int64_t minute, std::int64_t second, std::int64_t offset_seconds) {
    // A leap second counts as the second before it: 23:59:60 gives the same result as 23:59:59.
    // The cap would also hide values above 60, so the next check refuses them on the original
    // number.
    const auto seconds =
        unix_seconds(year, month, day, hour, minute, std::min<std::int64_t>(second, 59), offset_seconds);
    if (!seconds || second > 60) return std::nullopt;
    return *seconds * 1000;
}

// "[Www, ]D Mon YYYY HH:MM[:SS] zone" with numeric or named zones.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    Cursor c(text);
    c.skip_space();
    // The weekday is optional and is not compared with the date; any letters before the comma
    // pass.
    if (is_letter(c.peek())) {
        c.word();
        c.skip_space();
        if (!c.literal(',')) return std::nullopt;
    }
    c.skip_space();
    auto day = c.number(1, 2);
    if (!day) return std::nullopt;
    c.skip_space();
    const int month = month_of(c.word());
    if (!month) return std::nullopt;
    c.skip_space();
    std::size_t year_digits = 0;
    auto year = c.number(2, 4, &year_digits);
    if (!year) return std::nullopt;
    // Two digits split at 50: 49 is 2049 and 50 is 1950. Three digits count from 1900, so 103 is
    // 2003. The digit count decides, since "0094" has the same value as "94".
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3) *year += 1900;
    c.skip_space();
    auto hour = c.number(2, 2);
    if (!hour || !c.literal(':')) return std::nullopt;
    auto minute = c.number(2, 2);
    if (!minute) return std::nullopt;
    std::int64_t second = 0;
    if (c.literal(':')) {
        auto s = c.number(2, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    c.skip_space();
    std::int64_t offset = 0;
    if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        c.literal(c.peek());
        auto hhmm = c.number(4, 4);
        if (!hhmm) return std::nullopt;
        // The four digits are read as one number and split: "+0530" gives 530, then 5 hours and 30
        // minutes, or 19800 seconds.
        const std::int64_t hours = *hhmm / 100, minutes = *hhmm % 100;
        if (minutes > 59) return std::nullopt;
        offset = hours * 3600 + minutes * 60;
        // The offset must stay below a day: "+2359" passes and "+2400", 86400 seconds, does not.
        if (offset > 86399) return std::nullopt;
        if (negative) offset = -offset;
    } else {
        const std::string_view zone = c.word();
        struct Named {
            const char* name;
            int hours;
        };
        static const Named named[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                      {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
        bool found = false;
        // The length test matters because the comparison covers only the zone's own length:
        // without it "E" would match "EST".
        for (const auto& n : named)
            if (zone.size() == std::strlen(n.name) && strncasecmp(zone.data(), n.name, zone.size()) == 0) {
                offset = n.hours * 3600;
                found = true;
            }
        // Other single-letter military zones carry no reliable offset: read as UTC.
        if (!found && zone.size() == 1) found = true;
        // A missing zone leaves an empty word and is refused here.
        if (!found) return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    return http_ms(*year, month, *day, *hour, *minute, second, offset);
}

std::optional<std::int64_t> parse_pattern(std::string_view text, const char* pattern) {
    std::tm tm{};
    // strptime() needs a terminated string, which a view does not promise.
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), pattern, &tm);
    if (!end) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return std::nullopt;
    // std::tm counts years from 1900 and months from 0. Neither a zone nor an offset is taken from
    // the text, so the fields are read as UTC.
    return http_ms(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Date and time fill exactly 19 characters at fixed places. The size test stands before the
    // first direct index, so no later one runs past the end.
    if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !read_digits(t, 5, 2, month) || t[7] != '-' ||
        !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !read_digits(t, 11, 2, hour) ||
        t[13] != ':' || !read_digits(t, 14, 2, minute) || t[16] != ':' || !read_digits(t, 17, 2, second))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Digits after the third are dropped, not rounded: ".1239" gives 123.
            if (digits < 3) millis = millis * 10 + (t[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Short fractions are scaled up to milliseconds: ".5" becomes 5, 50, 500.
        for (int k = digits; k < 3; ++k) millis *= 10;
    }
    std::int64_t offset_minutes = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh = 0, om = 0;
        if (!read_digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !read_digits(t, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes alike: "-03:30" is -(180 + 30) = -210 minutes.
        offset_minutes = (t[pos] == '-' ? -1 : 1) * (oh * 60 + om);
        pos += 6;
    } else {
        // A time without a zone is refused rather than assumed to be UTC.
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    // A second of 60 is not folded here as it is in http_ms: 23:59:60 comes out as 00:00:00 of the
    // next day.
    const auto seconds = unix_seconds(year, month, day, hour, minute, second, offset_minutes * 60);
    if (!seconds) return std::nullopt;
    // The fraction moves forward in time before 1970 too: 1969-12-31T23:59:59.5Z is -1000 + 500 =
    // -500.
    return *seconds * 1000 + millis;
}

std::optional<std::int64_t> parse_http_date_ms(std::string_view text) {
    // This also refuses a NUL byte, at which strptime() would stop and so accept a text with more
    // behind it.
    for (const char c : text)
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
    if (auto v = parse_rfc2822(text)) return v;
    // The first pattern is the RFC 850 form, which fails above at the dash after the day; the
    // others are the asctime() form, which fails there for want of a comma after the weekday.
    for (const char* pattern : {"%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y", "%a %b %d %H:%M:%S %Y"})
        if (auto v = parse_pattern(text, pattern)) return v;
    return std::nullopt;
}

namespace {

// Writes `value` as exactly `digits` decimal digits ending before `end`.
char* put_digits(char* end, std::int64_t value, int digits) {
    // Digits are written from the last to the first, so callers pass the place after the field.
    // Short values get leading zeros, 3 in two digits being "03"; `value` must not be negative.
    for (int k = 0; k < digits; ++k, value /= 10) *--end = static_cast<char>('0' + value % 10);
    return end;
}

// "YYYY-MM-DDTHH:MM:SS" of a whole UTC second, from the calendar arithmetic
// alone: the C library's time functions would read TZ.
void put_date_time(char* out, std::chrono::sys_seconds second) {
    using namespace std::chrono;
    // floor() rounds down before 1970 as well, which keeps `in_day` between 0 and 86399.
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const auto in_day = (second - day).count();
    put_digits(out + 4, static_cast<int>(date.year()), 4);
    out[4] = '-';
    put_digits(out + 7, static_cast<unsigned>(date.month()), 2);
    out[7] = '-';
    put_digits(out + 10, static_cast<unsigned>(date.day()), 2);
    out[10] = 'T';
    put_digits(out + 13, in_day / 3600, 2);
    out[13] = ':';
    // For 45296 seconds into the day the hour is 12, the minute 754 % 60 = 34 and the second 56.
    put_digits(out + 16, in_day / 60 % 60, 2);
    out[16] = ':';
    put_digits(out + 19, in_day % 60, 2);
}

// The date and time of the second a thread stamped last: a thread that logs
// a line per file stamps the same second many times over.
struct StampedSecond {
    // Starts at a value far from any real time, so a thread's first stamp finds a mismatch and
    // fills `text`.
    std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
    char text[19];
};
// One per thread, so stamping needs no lock.
thread_local StampedSecond t_stamped;

}  // namespace

// Writes no terminator and answers the length; `out` needs room for kRfc3339UtcMax characters.
std::size_t put_rfc3339_utc(char* out, std::chrono::system_clock::time_point time, StampForm form) {
    using namespace std::chrono;
    // Rounding down keeps `nanos` from going negative for times before 1970.
    const auto second = floor<seconds>(time);
    const std::int64_t nanos = duration_cast<nanoseconds>(time - second).count();
    auto& stamped = t_stamped;
    if (stamped.second != second) {
        put_date_time(stamped.text, second);
        stamped.second = second;
    }
    std::memcpy(out, stamped.text, 19);
    char* end = out + 19;
    int digits = 0;
    std::int64_t fraction = 0;
    if (form == StampForm::Micros) {
        // Always six digits, zeros included, so stamps of this form have the same width; finer
        // digits are cut off.
        digits = 6;
        fraction = nanos / 1'000;
    } else if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        // The other form takes the shortest of none, three, six or nine digits that loses nothing:
        // 120,000,000 ns is ".120" and 120,500,000 ns is ".120500".
        digits = 3;
        fraction = nanos / 1'000'000;
    } else if (nanos % 1'000 == 0) {
        digits = 6;
        fraction = nanos / 1'000;
    } else {
        digits = 9;
        fraction = nanos;
    }
    if (digits > 0) {
        *end++ = '.';
        // Moved past the field first, because put_digits fills it backwards from its end.
        end += digits;
        put_digits(end, fraction, digits);
    }
    const std::string_view zone = form == StampForm::Micros ? "Z" : "+00:00";
    std::memcpy(end, zone.data(), zone.size());
    end += zone.size();
    return static_cast<std::size_t>(end - out);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time, StampForm form) {
    char text[kRfc3339UtcMax];
    return std::string(text, put_rfc3339_utc(text, time, form));
}

std::string utc_day(std::chrono::system_clock::time_point time) {
    char text[20];
    put_date_time(text, std::chrono::floor<std::chrono::seconds>(time));
    // The first ten of the 19 characters are the date.
    return std::string(text, 10);
}

}  // namespace tolvan
