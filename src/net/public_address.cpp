/*
 * Reads numeric addresses and decides whether they lie outside the local and special ranges. Both
 * public functions strip brackets, then try IPv4 before IPv6. The decision is made on the parsed
 * bytes, so two spellings of one address get the same answer. IPv6 forms that carry an IPv4
 * address are handed to the IPv4 rules.
 */
#include "net/public_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace tolvan::net {
namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

std::string_view without_brackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

// inet_pton needs a terminated string, hence the copy. `out` must have room for 4 bytes with
// AF_INET and 16 with AF_INET6.
bool parse(std::string_view text, int family, void* out) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
    const std::string copy(text);
    return ::inet_pton(family, copy.c_str(), out) == 1;
}

bool v4_public(const V4& a) {
    const auto in = [&](std::uint8_t first, std::uint8_t second_from, std::uint8_t second_to) {
        return a[0] == first && a[1] >= second_from && a[1] <= second_to;
    };
    // This network, private, loopback; multicast, reserved and broadcast.
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
    if (in(100, 64, 127)) return false;                       // shared address space (CGNAT)
    if (in(169, 254, 254)) return false;                      // link-local
    if (in(172, 16, 31) || in(192, 168, 168)) return false;   // private
    if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;  // protocol assignments
    if (in(198, 18, 19)) return false;                        // benchmarking
    return true;
}

// Tests the half-open range from `from` up to but not including `to`.
bool zero_bytes(const V6& a, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (a[i] != 0) return false;
    return true;
}

V4 v4_at(const V6& a, std::size_t at) { return {a[at], a[at + 1], a[at + 2], a[at + 3]}; }

bool v6_public(const V6& a) {
    // Mapped (::ffff:0:0/96) and compatible (::/96, which holds :: and ::1)
    // addresses reach the IPv4 one they carry.
    if (zero_bytes(a, 0, 10) && ((a[10] == 0xff && a[11] == 0xff) || (a[10] == 0 && a[11] == 0)))
        return v4_public(v4_at(a, 12));
    // NAT64 (64:ff9b::/96) translates to the IPv4 address it ends with.
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
        if (zero_bytes(a, 4, 12)) return v4_public(v4_at(a, 12));
        return false;  // 64:ff9b:1::/48, local translation
    }
    if (a[0] == 0x20 && a[1] == 0x02) return v4_public(v4_at(a, 2));           // 6to4 relays to its IPv4 address
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) return false;  // Teredo tunnels anywhere
    if (a[0] == 0x01 && zero_bytes(a, 1, 8)) return false;                     // discard-only 100::/64
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
    if ((a[0] & 0xfe) == 0xfc) return false;                                   // unique local fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                   // link-local fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;                   // site-local fec0::/10
    if (a[0] == 0xff) return false;                                            // multicast
    return true;
}

}  // namespace

// Parsing and printing again gives one spelling per address: "[2001:DB8:0:0:0:0:0:1]" becomes
// "2001:db8::1".
std::optional<std::string> canonical_address(std::string_view numeric) {
    const auto text = without_brackets(numeric);
    char out[INET6_ADDRSTRLEN] = {};
    V4 v4{};
    if (parse(text, AF_INET, v4.data()) && ::inet_ntop(AF_INET, v4.data(), out, sizeof out)) return std::string(out);
    V6 v6{};
    if (parse(text, AF_INET6, v6.data()) && ::inet_ntop(AF_INET6, v6.data(), out, sizeof out)) return std::string(out);
    return std::nullopt;
}

bool is_public_address(std::string_view numeric) {
    const auto text = without_brackets(numeric);
    V4 v4{};
    if (parse(text, AF_INET, v4.data())) return v4_public(v4);
    V6 v6{};
    if (parse(text, AF_INET6, v6.data())) return v6_public(v6);
    return false;
}

}  // namespace tolvan::net
