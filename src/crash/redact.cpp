/*
 * Takes a crash text and returns it with secrets masked and user folders shortened. redact starts
 * with passes over the whole text: known values, command-line flags, line ends, then the
 * environment block. It then sends each line through a chain of rule functions, each rebuilding
 * the line left by the one before, and hands the joined lines to anonymize_user_paths. No state
 * outlives a call; the steps share only the text they pass on, so their order decides what a later
 * rule can still recognise.
 */
#include "crash/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.hpp"

namespace tolvan::crash {
namespace {

constexpr std::array<std::string_view, 4> kFlags = {"--session", "--accesstoken", "--token", "--clientid"};
// Must be lower case, because has_sensitive_word looks for them inside a lowered key.
constexpr std::array<std::string_view, 17> kSensitive = {
    "token",  "secret",    "key",   "password", "hwid",    "session", "auth", "ticket", "credential",
    "cookie", "signature", "nonce", "salt",     "private", "passwd",  "pwd",  "bearer"};
constexpr std::array<std::string_view, 9> kPairKeys = {"hwid",       "session",   "token",  "auth",  "nonce",
                                                       "credential", "signature", "ticket", "secret"};
// rule_prefixed_tokens counts these four characters in its length test, so a prefix of another
// length changes how much must follow it.
constexpr std::array<std::string_view, 3> kTokenPrefixes = {"jjx_", "tij_", "tvs_"};

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
// Dots and dashes count, so "app.auth-token" is one key.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The word may sit anywhere in the key: "accessToken" matches, and so does "monkey" through "key".
bool has_sensitive_word(std::string_view key) {
    const auto k = ascii_lower(key);
    return std::any_of(kSensitive.begin(), kSensitive.end(),
                       [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) out += '\n';
        out += lines[k];
    }
    return out;
}

// what must not be empty, or find would match at every position and the text would grow without
// end. mask_known ensures this with its 8-byte minimum.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Steps over the inserted text, so a replacement that contains the searched value is not
        // searched again.
        pos += with.size();
    }
}

// Pass 1: known values, longest first.
std::string mask_known(std::string text, const std::vector<std::string>& known) {
    std::vector<std::string> candidates;
    for (const auto& value : known) {
        // A short value such as "1.20" would otherwise blot out ordinary text wherever it occurs.
        if (value.size() >= 8) candidates.push_back(value);
        // The parts of a composite value may also show up alone. "token:abcdefghij:12345678" adds
        // the whole string, "abcdefghij" and "12345678"; parts under 8 bytes are dropped.
        if (value.starts_with("token:")) {
            std::string_view rest = std::string_view(value).substr(6);
            while (true) {
                const auto colon = rest.find(':');
                const auto piece = rest.substr(0, colon);
                if (piece.size() >= 8) candidates.emplace_back(piece);
                if (colon == std::string_view::npos) break;
                rest = rest.substr(colon + 1);
            }
        }
    }
    // Replacing a part first would break up the composite value that contains it, and leave any
    // part under 8 bytes readable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& c : candidates) replace_all(text, c, kMask);
    return text;
}

// Bytes from 0x80 up count as content, so a value in non-ASCII UTF-8 letters is not mistaken for
// punctuation. An empty word gives true.
bool is_punctuation_only(std::string_view word) {
    return std::none_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) || c >= 0x80; });
}

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
// Between a flag and its value: "--session,SECRET", "args;--session;SECRET".
bool is_separator(char c) { return c == ',' || c == ';' || c == '=' || c == ':'; }

// Pass 2: command-line flags. Values never run past a line end, so the
// number of lines stays as it was whatever the quotes.
std::string mask_flags(std::string_view text) {
    std::string out;
    // Set once a flag has been seen, and kept across whitespace and punctuation until a value is
    // masked. In ["--session", "abc"] the quoted flag sets it, the comma is copied, and the result
    // is ["--session", "<masque>"].
    bool mask_next = false;
    std::size_t k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        const char c = text[k];
        if (is_ascii_space(c)) {
            out += c;
            ++k;
            continue;
        }
        if (is_quote(c)) {
            std::size_t j = k + 1;
            bool closed = false;
            while (j < n && !is_line_end(text[j])) {
                // A backslash before the same quote character keeps the string open, so an escaped
                // quote inside a value does not end the masking early.
                if (text[j] == '\\' && j + 1 < n && text[j + 1] == c) {
                    j += 2;
                    continue;
                }
                if (text[j] == c) {
                    closed = true;
                    break;
                }
                ++j;
            }
            const auto content = text.substr(k + 1, j - k - 1);
            if (mask_next) {
                out += c;
                if (!content.empty()) out += kMask;
                if (closed) out += c;
                // After an empty pair of quotes the flag keeps waiting, and the next word or
                // string is taken as its value.
                mask_next = content.empty() && closed;
            } else {
                out.append(text.substr(k, (closed ? j + 1 : j) - k));
                for (auto flag : kFlags)
                    if (iequals_ascii(content, flag)) mask_next = true;
            }
            k = closed ? j + 1 : j;
            continue;
        }
        if (mask_next) {
            std::size_t j = k;
            while (j < n && !is_ascii_space(text[j]) && !is_quote(text[j])) ++j;
            const auto word = text.substr(k, j - k);
            k = j;
            // Punctuation between a flag and its value (a comma in a JSON
            // argument list) is not the value: keep waiting for it.
            if (is_punctuation_only(word)) {
                out.append(word);
                continue;
            }
            // Leading separators stay visible: after "--session", the word ",abc" becomes
            // ",<masque>".
            std::size_t p = 0;
            while (p < word.size() && is_separator(word[p])) ++p;
            out.append(word.substr(0, p));
            out += kMask;
            mask_next = false;
            continue;
        }
        // A word ends at blanks, at "," and ";", and at a quote that opens a
        // string; an apostrophe inside a word ("can't") stays in it.
        std::size_t j = k;
        while (j < n && !is_ascii_space(text[j]) && text[j] != ',' && text[j] != ';' &&
               !(is_quote(text[j]) && (j == k || !std::isalnum(static_cast<unsigned char>(text[j - 1])))))
            ++j;
        // Quotes were handled above, so only "," or ";" can stop the scan at once. Copying it here
        // moves k forward; otherwise the outer loop would never end.
        if (j == k) {
            out += text[k++];  // a lone "," or ";"
            continue;
        }
        const auto word = text.substr(k, j - k);
        k = j;
        bool handled = false;
        for (auto flag : kFlags) {
            if (!istarts_with_ascii(word, flag)) continue;
            // What follows the name decides. "--token" and "--token=" wait for the next word,
            // "--token=abc" becomes "--token=<masque>" right here.
            const auto rest = word.substr(flag.size());
            std::size_t p = 0;
            while (p < rest.size() && (is_separator(rest[p]) || is_quote(rest[p]))) ++p;
            if (rest.empty() || is_punctuation_only(rest)) {
                out.append(word);
                mask_next = true;
            } else if (p > 0) {
                out.append(word.substr(0, flag.size() + p));
                out += kMask;
            } else {
                continue;  // a longer option name ("--tokenizer")
            }
            handled = true;
            break;
        }
        if (!handled) out.append(word);
    }
    return out;
}

// Pass 3: line ends.
std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r') {
            out += '\n';
            // Swallows the second half of "\r\n" so that the pair counts as one break: "a\r\nb\rc"
            // becomes three lines.
            if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
        } else {
            out += text[k];
        }
    }
    return out;
}

// Pass 4: environment block.
std::string mask_environment(std::string_view text) {
    auto lines = split_lines(text);
    std::vector<std::string> out;
    bool inside = false;
    for (auto line : lines) {
        const auto t = trim_ascii(line, Ends::Start);
        if (inside) {
            // An entry turns into an empty line instead of disappearing, which keeps the line
            // count. The first line without "=", or one starting with "-" or "#", closes the block
            // and is kept.
            if (t.find('=') != std::string_view::npos && !t.starts_with("-") && !t.starts_with("#")) {
                out.emplace_back();
                continue;
            }
            inside = false;
            out.emplace_back(line);
            continue;
        }
        if (t.starts_with("Environment Variables:")) {
            // Replaces the whole heading line, so anything written after its colon goes too.
            out.emplace_back("Environment Variables: " + std::string(kMask));
            inside = true;
            continue;
        }
        out.emplace_back(line);
    }
    return join_lines(out);
}

// Keeps the line up to the first comma after the marker: "Setting user: Player1, id 42" becomes
// "Setting user: Player1, <masque>". Without the marker or a comma, the line comes back unchanged.
std::string rule_user(std::string line) {
    const auto at = line.find("Setting user:");
    if (at == std::string::npos) return line;
    const auto after = at + 13;
    const auto comma = line.find(',', after);
    if (comma == std::string::npos) return line;
    return line.substr(0, comma + 1) + " " + std::string(kMask);
}

// Masks the whole header value, scheme included, up to a quote, a ";" or the line end. Offsets
// found in the lowered copy are used to cut the original, so both must have the same length.
std::string rule_authorization(const std::string& line) {
    std::string out;
    const auto low = ascii_lower(line);
    std::size_t k = 0;
    while (true) {
        const auto at = low.find("authorization:", k);
        if (at == std::string::npos) break;
        const auto vstart = at + 14;
        out.append(line, k, vstart - k);
        auto vend = line.find_first_of("\"';", vstart);
        if (vend == std::string::npos) vend = line.size();
        if (vend > vstart) {
            if (is_blank(line[vstart])) out += ' ';
            out += kMask;
        }
        k = vend;
    }
    out.append(line, k, std::string::npos);
    return out;
}

// Masks the word after a standalone "bearer" in any letter case: "got Bearer abc123, ok" becomes
// "got Bearer <masque>, ok". A word character just before it, as in "forbearer", rules the match
// out.
std::string rule_bearer(const std::string& line) {
    std::string out;
    const auto low = ascii_lower(line);
    std::size_t k = 0;
    while (k < line.size()) {
        if (low.compare(k, 6, "bearer") == 0 && (k == 0 || !is_word_char(static_cast<unsigned char>(line[k - 1]))) &&
            k + 6 < line.size() && is_blank(line[k + 6])) {
            const auto tstart = k + 7;
            auto tend = tstart;
            while (tend < line.size() && !is_ascii_space(line[tend]) && line[tend] != '"' && line[tend] != '\'' &&
                   line[tend] != ',' && line[tend] != ';')
                ++tend;
            out.append(line, k, 7);
            if (tend > tstart) out += kMask;
            k = tend;
            continue;
        }
        out += line[k++];
    }
    return out;
}

// A property's value runs to the next whitespace, so this must come before rule_pairs, which stops
// at a comma. "-Dapp.token=a,b" becomes "-Dapp.token=<masque>" here; rule_pairs alone would leave
// ",b".
std::string rule_properties(const std::string& line) {
    std::string out;
    std::size_t k = 0;
    while (true) {
        const auto at = line.find("-D", k);
        if (at == std::string::npos) break;
        out.append(line, k, at - k);
        auto end = at;
        while (end < line.size() && !is_ascii_space(line[end])) ++end;
        const std::string_view word(line.data() + at, end - at);
        const auto eq = word.find('=');
        // The word starts with "-D", so eq is at least 2 and the subtraction cannot wrap. An empty
        // value leaves nothing to mask and the word is copied.
        if (eq != std::string_view::npos && has_sensitive_word(word.substr(2, eq - 2)) && eq + 1 < word.size()) {
            out.append(word.substr(0, eq + 1));
            out += kMask;
        } else {
            out.append(word);
        }
        k = end;
    }
    out.append(line, k, std::string::npos);
    return out;
}

// Masks a value when its key holds a sensitive word: "token=abc&x=1" becomes "token=<masque>&x=1".
// In {"token": "a b"} both quotes around the value survive.
std::string rule_pairs(const std::string& line) {
    std::string out;
    std::size_t k = 0;
    const auto n = line.size();
    while (k < n) {
        const auto c = static_cast<unsigned char>(line[k]);
        if (!is_word_char(c) || (k > 0 && is_word_char(static_cast<unsigned char>(line[k - 1])))) {
            out += line[k++];
            continue;
        }
        auto kend = k;
        while (kend < n && is_word_char(static_cast<unsigned char>(line[kend]))) ++kend;
        const std::string_view key(line.data() + k, kend - k);
        std::size_t sep = std::string::npos;
        if (kend < n && (line[kend] == '=' || line[kend] == ':')) sep = kend;
        else if (kend + 1 < n && (line[kend] == '"' || line[kend] == '\'') &&
                 (line[kend + 1] == '=' || line[kend + 1] == ':'))
            sep = kend + 1;
        if (sep == std::string::npos || !has_sensitive_word(key)) {
            out.append(key);
            k = kend;
            continue;
        }
        auto vstart = sep + 1;
        while (vstart < n && is_blank(line[vstart])) ++vstart;
        std::size_t vend;
        std::size_t content_start = vstart;
        // Inside quotes, blanks and commas belong to the value, so it runs to the matching quote,
        // or to the line end when there is none.
        if (vstart < n && (line[vstart] == '"' || line[vstart] == '\'')) {
            content_start = vstart + 1;
            vend = line.find(line[vstart], content_start);
            if (vend == std::string::npos) vend = n;
        } else {
            vend = line.find_first_of("\t \"&',;]}", vstart);
            if (vend == std::string::npos) vend = n;
        }
        // For an empty value only the key is copied, and the loop carries on at the separator.
        if (vend <= content_start) {
            out.append(key);
            k = kend;
            continue;
        }
        // Copies key, separator, blanks and opening quote as they are; the character at vend is
        // left for the next turn of the loop.
        out.append(line, k, content_start - k);
        out += kMask;
        k = vend;
    }
    return out;
}

// The floor of 12 characters keeps "started" in "session started" from passing as a token. A mask
// already in place fails too, because "<" is not a token character.
bool is_token_word(std::string_view w) {
    return w.size() >= 12 &&
           std::all_of(w.begin(), w.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string rule_pair_words(const std::string& line) {
    // Runs alternate between blank and non-blank, so from a word at r the next word is at r + 2
    // and the one after it at r + 4.
    std::vector<std::string_view> runs;
    std::size_t k = 0;
    while (k < line.size()) {
        const bool blank = is_blank(line[k]);
        auto j = k;
        while (j < line.size() && is_blank(line[j]) == blank) ++j;
        runs.emplace_back(line.data() + k, j - k);
        k = j;
    }
    std::string out;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto word = runs[r];
        const bool is_key =
            !is_blank(word.front()) &&
            std::any_of(kPairKeys.begin(), kPairKeys.end(), [&](std::string_view p) { return iequals_ascii(word, p); });
        if (is_key && r + 2 < runs.size()) {
            // Covers "session id: abcdef123456", where the token is the second word after the key.
            // The test below covers "session abcdef123456".
            if (iequals_ascii(runs[r + 2], "id:") && r + 4 < runs.size() && is_token_word(runs[r + 4])) {
                out.append(word);
                out.append(runs[r + 1]);
                out.append(runs[r + 2]);
                out.append(runs[r + 3]);
                out += kMask;
                r += 4;
                continue;
            }
            if (is_token_word(runs[r + 2])) {
                out.append(word);
                out.append(runs[r + 1]);
                out += kMask;
                r += 2;
                continue;
            }
        }
        out.append(word);
    }
    return out;
}

// Looks for JSON Web Tokens, which usually open with "eyJ" and join three parts with dots. A
// candidate needs exactly two dots, no empty part and at least 24 characters; "eyJabc.def" has one
// dot and is copied.
std::string rule_web_tokens(const std::string& line) {
    std::string out;
    std::size_t k = 0;
    while (k < line.size()) {
        if (line.compare(k, 3, "eyJ") == 0) {
            auto j = k;
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '-' ||
                                       line[j] == '_' || line[j] == '.'))
                ++j;
            const std::string_view cand(line.data() + k, j - k);
            const auto d1 = cand.find('.');
            const auto d2 = d1 == std::string_view::npos ? d1 : cand.find('.', d1 + 1);
            const bool three = d1 != std::string_view::npos && d2 != std::string_view::npos &&
                               cand.find('.', d2 + 1) == std::string_view::npos && d1 > 0 && d2 > d1 + 1 &&
                               d2 + 1 < cand.size();
            if (cand.size() >= 24 && three) {
                out += kMask;
                k = j;
                continue;
            }
        }
        out += line[k++];
    }
    return out;
}

// Masks a colon-joined value together with its prefix. Once rule_pairs has turned "token:a,b:c"
// into "token:<masque>,b:c", the word still has two colons, so the mask replaces all of it.
std::string rule_composite_tokens(const std::string& line) {
    std::string out;
    std::size_t k = 0;
    while (true) {
        const auto at = line.find("token:", k);
        if (at == std::string::npos) break;
        out.append(line, k, at - k);
        auto end = at;
        while (end < line.size() && !is_ascii_space(line[end]) && line[end] != '"' && line[end] != '\'') ++end;
        const std::string_view word(line.data() + at, end - at);
        if (word.size() >= 8 && std::count(word.begin(), word.end(), ':') >= 2) out += kMask;
        else out.append(word);
        k = end;
    }
    out.append(line, k, std::string::npos);
    return out;
}

std::string rule_prefixed_tokens(const std::string& line) {
    std::string out;
    std::size_t k = 0;
    while (true) {
        std::size_t best = std::string::npos;
        // npos is the largest size_t, so a prefix that is not found cannot win the minimum; best
        // stays npos only when none is left.
        for (auto p : kTokenPrefixes) best = std::min(best, line.find(p, k));
        if (best == std::string::npos) break;
        out.append(line, k, best - k);
        auto end = best;
        while (end < line.size() && !is_ascii_space(line[end]) && line[end] != '"' && line[end] != '\'' &&
               line[end] != ',')
            ++end;
        // Asks for at least five characters after the prefix: "tvs_abcde" is masked, "tvs_abcd" is
        // copied.
        if (end - best > 8) out += kMask;
        else out.append(line, best, end - best);
        k = end;
    }
    out.append(line, k, std::string::npos);
    return out;
}

}  // namespace

bool is_token_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

std::string redact(std::string_view text, const std::vector<std::string>& known, std::string_view home) {
    // Known values go first, while they are still whole. With "abcd,efgh" known, rule_pairs would
    // cut "token=abcd,efgh" at the comma and leave ",efgh", which no longer matches.
    auto s = mask_known(std::string(text), known);
    s = mask_flags(s);
    s = normalize_line_ends(s);
    s = mask_environment(s);
    std::vector<std::string> lines;
    for (auto line : split_lines(s)) {
        std::string l(line);
        l = rule_user(std::move(l));
        // This rule and the next must precede rule_pairs, which ends an unquoted value at a blank:
        // from "auth: Bearer abc" it would mask "Bearer" and leave "abc".
        l = rule_authorization(l);
        l = rule_bearer(l);
        l = rule_properties(l);
        l = rule_pairs(l);
        l = rule_pair_words(l);
        l = rule_web_tokens(l);
        l = rule_composite_tokens(l);
        l = rule_prefixed_tokens(l);
        lines.push_back(std::move(l));
    }
    return cause::anonymize_user_paths(join_lines(lines), home);
}

namespace cause {

std::string anonymize_user_paths(std::string_view text, std::string_view home) {
    std::string out;
    out.reserve(text.size());
    // The real home folder may lie outside /home (root's is /root).
    std::string home_prefix(home);
    while (home_prefix.size() > 1 && home_prefix.back() == '/') home_prefix.pop_back();
    // An empty home or a bare "/" names no folder to hide and is ignored.
    const bool use_home = home_prefix.size() > 1;
    std::size_t k = 0;
    while (k < text.size()) {
        std::size_t consumed = 0;
        std::string_view replacement;
        const auto rest = text.substr(k);
        // The nine characters are a drive letter, a colon, a slash, "users" and a slash. The size
        // test comes first because substr(3) and rest[8] need them to exist.
        if (rest.size() >= 9 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
            (rest[2] == '\\' || rest[2] == '/') && istarts_with_ascii(rest.substr(3), "users") &&
            (rest[8] == '/' || rest[8] == '\\')) {
            consumed = 9;
            replacement = "%USERPROFILE%";
        } else if (istarts_with_ascii(rest, "/users/")) {
            consumed = 7;
            replacement = "~";
        } else if (istarts_with_ascii(rest, "/home/")) {
            consumed = 6;
            replacement = "~";
        } else if (use_home && rest.starts_with(home_prefix) &&
                   (rest.size() == home_prefix.size() || rest[home_prefix.size()] == '/')) {
            // The home path is consumed whole, with no user name left to skip. The test for a
            // following slash keeps a home of "/root" from turning "/rootfs" into "~fs".
            out += '~';
            k += home_prefix.size();
            continue;
        }
        if (consumed == 0) {
            out += text[k++];
            continue;
        }
        out.append(replacement);
        k += consumed;
        // Drops the user name, which may contain blanks, and stops before the next separator:
        // "C:\Users\my name\mods" becomes "%USERPROFILE%\mods". Line ends stop it too, so the line
        // count holds.
        while (k < text.size() && text[k] != '\0' && text[k] != '\n' && text[k] != '\r' && text[k] != '"' &&
               text[k] != '\'' && text[k] != '/' && text[k] != '\\')
            ++k;
    }
    return out;
}

}  // namespace cause
}  // namespace tolvan::crash
