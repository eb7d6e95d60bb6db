/*
 * Computes SHA-256 over memory or whole files through an OpenSSL digest context that each state
 * object owns. File hashing goes through one chunk reader that passes each piece to a callback,
 * which feeds the state; the finished digest is then written as hex. A state takes its updates
 * first and is finished once.
 */
#include "core/sha256.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <openssl/evp.h>

namespace tolvan {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kReadSize = 64 * 1024;

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t k = 0; k < n; ++k) {
        out[2 * k] = digits[bytes[k] >> 4];
        out[2 * k + 1] = digits[bytes[k] & 0x0f];
    }
    return out;
}

// Reads a whole file in 64 KiB pieces, handing each to `absorb`.
template <typename F>
Result<void> read_file_chunks(const fs::path& path, F&& absorb) {
    // The "e" flag closes the descriptor on exec, so a child process does not inherit it.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) return fail(error::io("open " + path.string(), errno));
    std::string buffer(kReadSize, '\0');
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) absorb(std::string_view(buffer.data(), n));
        // A short read means end of file or an error. A file of exactly 131072 bytes takes two
        // full reads and a third that returns 0 and hands nothing on.
        if (n < buffer.size()) {
            const bool failed = std::ferror(file) != 0;
            // Saved before fclose(), which may overwrite errno; a zero is reported as EIO.
            const int err = errno;
            std::fclose(file);
            if (failed) return fail(error::io("read " + path.string(), err ? err : EIO));
            return {};
        }
    }
}
}  // namespace

namespace {
// Fetched once: the implicit fetch behind EVP_sha256() looks the method up in
// the providers again for every digest started.
const EVP_MD* sha256_method() {
    // Initialised once even when threads race here, and kept for the life of the process, so
    // states can share it.
    static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method ? method : EVP_sha256();
}
}  // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, sha256_method(), nullptr); }

Sha256::~Sha256() {
    if (m_ctx) EVP_MD_CTX_free(m_ctx);
}

Sha256::Sha256(const Sha256& other) : m_ctx(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx); }

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx);
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

// The swap leaves the old context with `other`, whose destructor frees it; moving onto itself
// changes nothing.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_ctx, digest, &n);
    return to_hex(digest, n);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 state;
    state.update(bytes);
    return state.finish_hex();
}

Result<std::string> sha256_file_hex(const fs::path& path, const HashWatch& watch) {
    Sha256 state;
    std::uint64_t hashed = 0;
    // A file of 100000 bytes calls `watch` with 65536, then 100000; an empty file never calls it.
    TRY(read_file_chunks(path, [&](std::string_view chunk) {
        state.update(chunk);
        hashed += chunk.size();
        if (watch) watch(hashed);
    }));
    return state.finish_hex();
}

Result<void> sha256_file_digest(const fs::path& path, Sha256& state) {
    return read_file_chunks(path, [&](std::string_view chunk) { state.update(chunk); });
}

}  // namespace tolvan
