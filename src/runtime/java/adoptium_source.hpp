#pragma once

// Where a Java runtime archive comes from and how it is fetched: the Adoptium
// query for the latest JDK package of a major version, and the SHA-256-checked
// streamed download with up to three attempts on a damaged archive only.
// Nothing here sends credentials: requests carry no header but Accept.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "runtime/java/jvm_pool.hpp"

namespace tolvan::runtime::java {

struct AdoptiumPackage {
    std::string checksum;  // SHA-256, hexadecimal
    std::string link;
    std::uint64_t size = 0;
};

// A URL the pool may fetch: https, or plain http to a loopback address (tests
// and the demo). Runtime error otherwise.
[[nodiscard]] Result<void> check_provider_url(std::string_view url);

// Redirects from the Java provider are followed by hand, each target https
// (never plain http, not even on loopback): the Adoptium path takes the
// archive's checksum from the provider's own answer, so transport is all
// that keeps what it names.
net::RedirectPolicy provider_redirects();

// GET <base>/v3/assets/latest/<major>/hotspot?os=linux&architecture=<arch>&image_type=jdk&vendor=eclipse
// and the first package whose link ends in "tar.gz". Failures: Network
// "adoptium: ..." (no answer), Http (status, support code; WARN logged),
// Network "adoptium parse: ..." (body), Runtime "no Adoptium tar.gz build for
// major <n> on linux <arch>".
[[nodiscard]] Result<AdoptiumPackage> adoptium_latest_package(net::HttpClient& client, std::string_view base_url,
                                                              const HostPlatform& host, std::uint32_t major,
                                                              std::stop_token stop = {});

// One attempt: streams `url` into `destination` (replaced), hashing as bytes
// arrive and reporting (downloading, received, total) per chunk. No answer
// head within 180 s or no byte for 60 s: Transport stalled for the Java
// provider. A non-2xx status: Http (support code; WARN logged). A digest other
// than `expected_sha256` (any case): the file is removed and ChecksumMismatch
// {url, expected as given, computed} is returned; so it is as soon as the
// body passes `size` (the digest then of the bytes up to the first one too
// many), without waiting for its end.
[[nodiscard]] Result<void> download_checked(net::HttpClient& client, const JvmProgress& progress, std::string_view url,
                                            std::string_view expected_sha256, const fs::path& destination,
                                            std::stop_token stop = {}, std::optional<std::uint64_t> size = {});

// Up to three attempts, again only after a ChecksumMismatch (each logged at
// WARN), waiting 500 ms then 1000 ms on `clock`. Any other failure ends at once.
[[nodiscard]] Result<void> download_with_retry(net::HttpClient& client, Clock& clock, const JvmProgress& progress,
                                               std::string_view url, std::string_view expected_sha256,
                                               const fs::path& destination, std::stop_token stop = {},
                                               std::optional<std::uint64_t> size = {});

}  // namespace tolvan::runtime::java
