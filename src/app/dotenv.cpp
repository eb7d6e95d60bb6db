/*
 * Reads .env text into name and value pairs and sets them as environment variables. The parser
 * walks the text once with a single index that its blank-skipping helper also moves, and an entry
 * joins the result only after its whole line has been accepted. At the first line it cannot read,
 * it returns what it has gathered. The applying function reads the whole file, then goes through
 * the entries in file order.
 */
#include "app/dotenv.hpp"

#include "core/text.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvan::app {

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
    std::vector<DotenvEntry> entries;
    // A byte order mark is not a name character, so leaving it in would end the reading at the
    // first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    while (i < text.size()) {
        skip_blanks();
        if (i >= text.size()) break;
        if (text[i] == '\n' || text[i] == '\r') {
            ++i;
            continue;
        }
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        // The comparison is cut at the end of the text, so a short last line is simply unequal.
        // Only a space after the word counts as the prefix: with a tab, "export" is read as the
        // name and the missing "=" ends the reading.
        if (text.compare(i, 7, "export ") == 0) i += 7;
        skip_blanks();
        std::string name;
        while (i < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.'))
            name += text[i++];
        skip_blanks();
        if (name.empty() || i >= text.size() || text[i] != '=') return entries;
        ++i;
        skip_blanks();
        std::string value;
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i++];
            while (i < text.size() && text[i] != quote) {
                // The environment would cut the value at a NUL: a line that cannot be kept.
                if (text[i] == '\0') return entries;
                if (quote == '"' && text[i] == '\\' && i + 1 < text.size()) {
                    const char next = text[++i];
                    if (next == '\0') return entries;
                    // Only \n becomes another character; any other escape keeps what follows the
                    // backslash, so \" gives a quote and \t gives a plain t. Single quotes take
                    // backslashes literally.
                    value += next == 'n' ? '\n' : next;
                    ++i;
                    continue;
                }
                value += text[i++];
            }
            if (i >= text.size()) return entries;  // unterminated quote
            ++i;
            skip_blanks();
            if (i < text.size() && text[i] == '#')
                while (i < text.size() && text[i] != '\n') ++i;
            // After the closing quote only blanks, a comment or the line end may follow: A="x" y
            // drops that entry and ends the reading.
            if (i < text.size() && text[i] != '\n' && text[i] != '\r') return entries;
        } else {
            // Without quotes, # starts a comment even with no blank before it: A=x#y gives x. The
            // trimming below also removes the carriage return of a CRLF line.
            while (i < text.size() && text[i] != '\n' && text[i] != '#') {
                if (text[i] == '\0') return entries;
                value += text[i++];
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            while (i < text.size() && text[i] != '\n') ++i;
        }
        entries.push_back({std::move(name), std::move(value)});
    }
    return entries;
}

// Each check sees the variables set by earlier entries, so of two lines for the same new name the
// first wins, provided its value is valid UTF-8.
void apply_dotenv(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // A present value that is not valid UTF-8 reads as absent, so the entry replaces it.
    for (const auto& [name, value] : parse_dotenv(buffer.str()))
        if (const char* present = std::getenv(name.c_str()); !present || !is_valid_utf8(present))
            ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tolvan::app
