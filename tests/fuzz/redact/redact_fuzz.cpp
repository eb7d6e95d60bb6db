// Crash-text redaction on any bytes, with a secret planted wherever the input
// holds a \x01 byte. The secret is one of the launch's known values: it never
// survives, and the text keeps its number of lines.
// Input: one byte for the secret's length, the secret's bytes, then the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash/redact.hpp"
#include "fuzz/driver/fuzz_check.hpp"

namespace {

// Line ends as a crash text has them: "\r\n", a lone "\r" or "\n" (the
// redaction writes each as "\n").
std::size_t line_ends(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') ++count;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
    if (size == 0) return 0;
    const std::size_t length = std::min<std::size_t>(8 + data[0] % 40, size - 1);
    std::string secret;
    for (std::size_t i = 0; i < length; ++i) secret += kAlphabet[data[1 + i] % kAlphabet.size()];
    while (secret.size() < 8) secret += 'x';

    std::string text;
    for (std::size_t i = 1 + length; i < size; ++i) {
        if (data[i] == 0x01) text += secret;
        else text += static_cast<char>(data[i]);
    }

    const std::string out = tolvan::crash::redact(text, {secret}, "/home/joueur");
    FUZZ_CHECK(out.find(secret) == std::string::npos, "a planted secret survived the redaction");
    FUZZ_CHECK(line_ends(out) == line_ends(text), "the redaction changed the number of lines");
    return 0;
}
