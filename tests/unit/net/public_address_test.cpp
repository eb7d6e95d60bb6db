/*
 * Fixes which textual addresses count as public and how an address is rewritten to its canonical
 * form. The first test runs a table of literals through is_public_address, with neighbours on both
 * sides of several range limits and IPv6 forms that carry an IPv4 address. The second calls
 * canonical_address directly, where rejected text gives nullopt.
 */
#include <gtest/gtest.h>

#include "net/public_address.hpp"

namespace tolvan::net {
namespace {

TEST(PublicAddress, RefusesEveryRangeOfTheMachineAndItsNetworks) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"172.15.255.255", true},
        {"172.32.0.1", true},
        {"100.63.255.255", true},
        {"100.128.0.1", true},
        {"169.253.1.1", true},
        {"192.0.1.1", true},
        {"198.51.100.7", true},  // documentation ranges are not routed, so nothing local
        {"223.255.255.255", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.0.0.1", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.20", false},
        {"100.64.0.1", false},  // shared address space (CGNAT)
        {"100.127.255.255", false},
        {"169.254.169.254", false},
        {"192.0.0.8", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"224.0.0.251", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"[2a00:1450:4007:80e::200e]", true},
        {"2002:5db8:d822::1", true},  // 6to4 of 93.184.216.34
        {"64:ff9b::808:808", true},   // NAT64 of 8.8.8.8
        {"::ffff:93.184.216.34", true},
        {"::", false},
        {"::1", false},
        {"[::1]", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:192.168.0.1", false},
        {"::ffff:7f00:1", false},
        {"::127.0.0.1", false},  // compatible form
        {"64:ff9b::a00:1", false},
        {"64:ff9b:1::1", false},
        {"2002:c0a8:101::1", false},  // 6to4 of 192.168.1.1
        {"2001:0:4136:e378::1", false},
        {"100::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"", false},
        {"localhost", false},
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"2130706433", false},
        {"1.2.3.4.5", false},
        {"fe80::1%eth0", false},
        {"[::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_public_address(c.address), c.is_public);
    }
}

TEST(PublicAddress, CanonicalFormIsTheOneTheSystemWrites) {
    // Brackets are dropped, hex digits become lower case and the zero groups collapse into one
    // "::".
    EXPECT_EQ(canonical_address("[2001:DB8:0:0::1]"), "2001:db8::1");
    EXPECT_EQ(canonical_address("::ffff:127.0.0.1"), "::ffff:127.0.0.1");
    // The leading zeros in 001 make the text invalid, so no choice between octal and decimal
    // arises.
    EXPECT_EQ(canonical_address("192.168.001.1"), std::nullopt);
    EXPECT_EQ(canonical_address("images.example"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::net
