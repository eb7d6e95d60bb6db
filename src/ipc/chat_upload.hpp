#pragma once

// The chat image upload: one multipart/form-data POST of the player's image to
// /api/v1/me/chat/uploads with the current access token (no refresh, no retry),
// answering the backend's JSON.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "core/result.hpp"

namespace tolvan::ipc {

inline constexpr std::string_view kChatUploadPath = "/api/v1/me/chat/uploads";

// A ULID: 26 characters of Crockford base 32 for 48 bits of Unix
// milliseconds followed by 80 random bits.
std::string make_ulid(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);
// The same with 80 bits from the system's cryptographic source.
std::string make_ulid(std::uint64_t unix_ms);

// The file name as it goes between the double quotes of the part header:
// '"' becomes %22, CR %0D and LF %0A, every other byte is kept as it is.
std::string escape_multipart_filename(std::string_view filename);

// The whole request body: one part named "file". Refuses (Network, nothing
// built) a media type holding a control character, which would let the
// caller write header lines of its own.
[[nodiscard]] Result<std::string> chat_upload_body(std::string_view boundary, std::string_view mime,
                                                   std::string_view filename, std::span<const std::uint8_t> bytes);

// Sends the image and answers the JSON's "data" member when it has one, else
// the whole JSON. Fails with Network "upload: <status> <reason> — <first 200
// characters of the body>" outside 2xx, Json when a 2xx body is not JSON
// (an empty body included), and as api::send_raw fails when nothing could be
// sent. Blocks; any thread.
[[nodiscard]] Result<nlohmann::ordered_json> chat_upload_image(api::ApiState& api, std::span<const std::uint8_t> bytes,
                                                               std::string_view mime, std::string_view filename);

}  // namespace tolvan::ipc
