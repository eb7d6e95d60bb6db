#pragma once

// Delta patches: a changed file rebuilt from its older version kept in the
// blob store and a zstd "patch-from" patch (a zstd stream whose window and
// prefix are the old file's bytes).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/rt.hpp"
#include "download/download.hpp"
#include "store/store.hpp"

namespace tolvan::download::delta {

inline constexpr std::string_view kAlgo = "zstd-patch-from/v1";
// The largest reference and default output the decoder accepts (window log 31).
inline constexpr std::uint64_t kMaxWindow = 2147483648ull;

inline bool is_hex64(std::string_view text) { return text.size() == 64 && store::is_hex_name(text); }

// The first offer, in list order, that this launcher can apply: the known
// algorithm, hexadecimal `from` and `sha256`, a URL, and the old version in
// the store. `Delta` is the manifest's patch offer (from, algo, url, sha256).
template <typename Delta>
std::optional<Delta> pick_delta(const std::vector<Delta>& deltas, const std::filesystem::path& store_root) {
    for (const auto& d : deltas) {
        if (d.algo != kAlgo || !is_hex64(d.from) || !is_hex64(d.sha256) || d.url.empty()) continue;
        if (!store::blob_exists(store_root, ascii_lower(d.from))) continue;
        return d;
    }
    return std::nullopt;
}

// Rebuilds `output` from `reference` and `patch`. With an expected size the
// output must have exactly that size, else at most 2^31 bytes; at most one
// byte past the cap is ever written. Fails with Io (a corrupt, truncated or
// foreign patch included); a failed call may leave a partial output behind.
// Blocks for the whole reconstruction.
[[nodiscard]] Result<void> apply_patch(const std::filesystem::path& reference, const std::filesystem::path& patch,
                                       const std::filesystem::path& output, std::optional<std::uint64_t> expected_size);

// A reconstruction running on its own blocking thread.
class DeltaJob {
public:
    DeltaJob(rt::Task task, std::shared_ptr<rt::Oneshot<Result<void>>> result)
        : m_task(std::move(task)), m_result(std::move(result)) {}
    // The result of apply_patch, or Internal when the job died.
    [[nodiscard]] Result<void> wait();

private:
    rt::Task m_task;
    std::shared_ptr<rt::Oneshot<Result<void>>> m_result;
};

DeltaJob spawn_apply(std::filesystem::path reference, std::filesystem::path patch, std::filesystem::path output,
                     std::optional<std::uint64_t> expected_size);

}  // namespace tolvan::download::delta
