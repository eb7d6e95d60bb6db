/*
 * Turns a request path into a decoded front-end file with its content type and, for pages, a
 * content security policy. serve() tries candidate keys through find(), decodes the match with
 * brotli_decode() and collects the page's script hashes with csp_hashes(). Type and policy follow
 * the key that matched, not the path that was asked for, which matters when the index page answers
 * for an unknown route. The table keeps views only, set once at construction.
 */
#include "app_config/assets.hpp"

#include <brotli/decode.h>

namespace tolvan::app_config {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Gives -1 for a character that is no hex digit, which makes percent_decode() leave the escape as
// it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 is the index of the second digit, so an escape cut short by the end of the text is
        // copied unchanged. "%2F" becomes '/' (2 * 16 + 15 = 47), while "%zz" stays three
        // characters.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// The spans are kept, not copied: the arrays behind them must outlive the table.
AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
                       std::span<const PageHashes> pages)
    : m_entries(entries), m_script_hashes(script_hashes), m_pages(pages) {}

const AssetEntry* AssetTable::find(std::string_view key) const {
    for (const auto& e : m_entries)
        if (e.key == key) return &e;
    return nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (!e) return std::nullopt;
    auto body = brotli_decode(e->data, e->size);
    // A body that fails to decode looks the same to the caller as an unknown key; serve() reports
    // the two apart.
    if (!body) return std::nullopt;
    return std::move(*body);
}

std::string AssetTable::csp_hashes(std::string_view key) const {
    std::string out;
    auto add = [&](std::string_view h) {
        if (!out.empty()) out += ' ';
        out += h;
    };
    for (auto h : m_script_hashes) add(h);
    // There is no break after a match: several entries for one page all add their hashes.
    for (const auto& page : m_pages)
        if (page.key == key)
            for (auto h : page.hashes) add(h);
    return out;
}

Result<ServedAsset> AssetTable::serve(std::string_view request_path, const std::string& policy) const {
    // Decoding comes before trimming, so an encoded "%2F" at either end is trimmed too.
    std::string path = percent_decode(request_path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;

    const AssetEntry* entry = nullptr;
    // For "/about/" the candidates are "/about", "/about.html", "/about/index.html" and
    // "/index.html". The first hit wins, so the exact file goes before the guesses.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        entry = find(candidate);
        if (entry) break;
    }
    if (!entry) return fail(error::not_found("asset not found: " + key));

    ServedAsset served;
    served.key = std::string(entry->key);
    served.body = TRY(brotli_decode(entry->data, entry->size));
    served.content_type = std::string(content_type_for(entry->key));
    if (ends_with(entry->key, ".html")) {
        const std::string hashes = csp_hashes(entry->key);
        served.content_security_policy =
            policy + "; script-src 'self'" + (hashes.empty() ? std::string() : " " + hashes);
    }
    return served;
}

std::string_view content_type_for(std::string_view key) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    for (const auto& t : types)
        if (ends_with(key, t.ext)) return t.type;
    return "application/octet-stream";
}

// Output is gathered in 64 KiB pieces, so the decoded size need not be known: 100000 bytes arrive
// as 65536 and then 34464. Input that ends early leaves the loop with a result other than success
// and is reported as corrupt.
Result<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail(error::internal("brotli: decoder allocation failed"));
    std::string out;
    std::size_t available_in = size;
    const std::uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[64 * 1024];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail(error::internal("brotli: corrupt embedded asset"));
    return out;
}

}  // namespace tolvan::app_config
