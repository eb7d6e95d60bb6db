#pragma once

// Which addresses a stranger's link may make the program reach. An image in
// a chat message or a profile names a host the sender chose; fetched as it
// is, it would let the sender probe the player's own machine and network.

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::net {

// The text form of a numeric IPv4 (dotted, four parts) or IPv6 address
// (brackets allowed) as inet_ntop writes it; none for anything else.
std::optional<std::string> canonical_address(std::string_view numeric);

// Whether `numeric` is a numeric address outside every range of this machine
// or its networks: not unspecified, loopback, private, shared (CGNAT),
// link-local, unique-local, site-local, multicast, reserved or broadcast,
// and not one of those carried inside IPv6 (mapped, compatible, NAT64,
// 6to4). Anything that does not read as an address is refused.
bool is_public_address(std::string_view numeric);

}  // namespace tolvan::net
