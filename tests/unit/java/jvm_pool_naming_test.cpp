#include <gtest/gtest.h>

#include "runtime/java/adoptium_source.hpp"
#include "runtime/java/java.hpp"

namespace tolvan::runtime::java {
namespace {

TEST(JvmPoolNames, RuntimeFolders) {
    struct Case {
        const char* name;
        std::string actual;
        const char* expected;
    };
    const Case cases[] = {
        {"default requirement", adoptium_dir_name("temurin", 8, "x64"), "temurin-8-x64"},
        {"vendor case folded", adoptium_dir_name("Temurin", 8, "x64"), "temurin-8-x64"},
        {"non-ASCII vendor", adoptium_dir_name("ZÜLU", 17, "arm64"), "zülu-17-arm64"},
        {"hex digest", custom_dir_name("0123456789abcdef0123", "x64"), "custom-0123456789abcdef-x64"},
        {"short digest kept whole", custom_dir_name("abc", "x64"), "custom-abc-x64"},
        {"cut inside a character keeps all", custom_dir_name("0123456789abcde\xc3\xa9z", "x64"),
         "custom-0123456789abcde\xc3\xa9z-x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(java_executable("/d/jvms/temurin-8-x64"), fs::path("/d/jvms/temurin-8-x64/bin/java"));
    EXPECT_STREQ(phase_name(JvmPhase::Resolving), "resolving");
    EXPECT_STREQ(phase_name(JvmPhase::Downloading), "downloading");
    EXPECT_STREQ(phase_name(JvmPhase::Extracting), "extracting");
}

TEST(JvmPoolNames, HostPlatform) {
    const HostPlatform x64{ArchKind::X64};
    const HostPlatform arm{ArchKind::Arm64};
    EXPECT_EQ(x64.source_key(), "linux-x64");
    EXPECT_EQ(arm.source_key(), "linux-arm64");
    EXPECT_EQ(x64.adoptium_arch(), "x64");
    EXPECT_EQ(arm.adoptium_arch(), "aarch64");
    EXPECT_EQ(arm.folder_arch(), "arm64");
}

TEST(JvmPoolNames, ProviderUrlsMustBeHttps) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.adoptium.net", true},
        {"HTTPS://github.com/x.tar.gz", true},
        {"http://127.0.0.1:8080/adoptium", true},
        {"http://localhost/x", true},
        {"http://[::1]:9/x", true},
        {"http://api.adoptium.net", false},
        {"http://127.0.0.1.evil.test/x", false},
        {"http://user@127.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(check_provider_url(c.url).has_value(), c.allowed);
    }
}

}  // namespace
}  // namespace tolvan::runtime::java
