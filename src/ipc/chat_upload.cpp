/*
 * Sends one image to the backend as a multipart form and hands back its JSON answer. A fresh ULID
 * gives the boundary, the whole body is built in memory around it, and the POST names that same
 * boundary in its content type. The first step that fails ends the upload, so a refused media type
 * means no request goes out.
 */
#include "ipc/chat_upload.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "api/token.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tolvan::ipc {
namespace {

// Indexed by a 5-bit value, 0 to 31; I, L, O and U are absent, so this is not plain base 32.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kErrorExcerpt = 200;

// Tab counts as a control character too; bytes from 0x80 up pass.
bool has_control(std::string_view text) {
    for (const unsigned char c : bytes_of(text))
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string status_text(std::uint16_t status) {
    const auto phrase = api::reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

std::string make_ulid(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
    // 128 bits, most significant first: 48 of time, 80 of randomness; the
    // first character carries the top 3 bits (130 bits in 26 characters).
    __extension__ using U128 = unsigned __int128;
    U128 value = static_cast<U128>(unix_ms & 0xFFFF'FFFF'FFFFull) << 80;
    // random[0] lands in bits 72 to 79 and random[9] in bits 0 to 7, so the bytes keep their
    // order.
    for (std::size_t i = 0; i < random.size(); ++i) value |= static_cast<U128>(random[i]) << (8 * (9 - i));
    std::string out(26, '0');
    // Filled from the right, 5 bits a turn: 25 characters use 125 bits, which leaves 3 for the
    // first, so it is always 0 to 7.
    for (int i = 25; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kCrockford[static_cast<std::size_t>(value & 31)];
        value >>= 5;
    }
    return out;
}

std::string make_ulid(std::uint64_t unix_ms) {
    std::array<std::uint8_t, 10> random{};
    // Idempotent. Its failure is ignored on purpose: randombytes reads the
    // kernel's generator (getrandom) whether or not the rest initialised.
    [[maybe_unused]] const int initialised = sodium_init();
    randombytes_buf(random.data(), random.size());
    return make_ulid(unix_ms, random);
}

// A bare quote would end the quoted name early and a line break would start a new header line: a"b
// goes out as a%22b.
std::string escape_multipart_filename(std::string_view filename) {
    std::string out;
    out.reserve(filename.size());
    for (char c : filename) {
        switch (c) {
            case '"': out += "%22"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

Result<std::string> chat_upload_body(std::string_view boundary, std::string_view mime, std::string_view filename,
                                     std::span<const std::uint8_t> bytes) {
    if (has_control(mime))
        return fail(error::network("upload: type de fichier refus\u00e9 (caract\u00e8re de contr\u00f4le)"));
    std::string body;
    body.reserve(bytes.size() + boundary.size() * 2 + filename.size() + mime.size() + 128);
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    body += escape_multipart_filename(filename);
    body += "\"\r\nContent-Type: ";
    body += mime;
    body += "\r\n\r\n";
    // Appended with its length, so zero bytes inside the image do not cut it short.
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // This line break belongs to the closing delimiter, not to the image.
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

Result<nlohmann::ordered_json> chat_upload_image(api::ApiState& api, std::span<const std::uint8_t> bytes,
                                                 std::string_view mime, std::string_view filename) {
    const std::string boundary = "tolvan-" + make_ulid(api.clock().now_ms());
    auto body = TRY(chat_upload_body(boundary, mime, filename, bytes));
    auto response =
        TRY(api::send_raw(api, "POST", kChatUploadPath, std::move(body), "multipart/form-data; boundary=" + boundary));
    if (response.status < 200 || response.status > 299) {
        return fail(error::network(fmt::format("upload: {} \u2014 {}", status_text(response.status),
                                               utf8_prefix(lossy_utf8(response.body), kErrorExcerpt))));
    }
    auto parsed = TRY(json::parse(response.body));
    auto value = parsed.to_nlohmann();
    // Presence alone decides: {"data": null} answers null, not the whole object.
    if (value.is_object() && value.contains("data")) return value["data"];
    return value;
}

}  // namespace tolvan::ipc
