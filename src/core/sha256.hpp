#pragma once

// SHA-256 (OpenSSL) and its lowercase hexadecimal form.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct evp_md_ctx_st;

namespace tolvan {

// A running SHA-256 (OpenSSL). Copying it copies the state, so a copy can be
// finalised while the original keeps absorbing bytes.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(std::string_view bytes);
    // The digest as 64 lowercase hexadecimal characters; the state is spent.
    std::string finish_hex();

private:
    evp_md_ctx_st* m_ctx = nullptr;
};

// 64 lowercase hex characters of SHA-256(bytes).
std::string sha256_hex(std::string_view bytes);

// Called after each 64 KiB read with the bytes hashed so far; lets a caller
// watch a long hash (the slow-hash warning) without another thread.
using HashWatch = std::function<void(std::uint64_t hashed)>;

// SHA-256 of a whole file in 64 KiB reads. Fails with Io.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path, const HashWatch& watch = {});
// Feeds a whole file into `state` without finishing it. On failure the state
// holds an unknown prefix and must be discarded.
[[nodiscard]] Result<void> sha256_file_digest(const std::filesystem::path& path, Sha256& state);

}  // namespace tolvan
