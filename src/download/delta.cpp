/*
 * Rebuilds a file from an older one and a zstd patch, using the older file as the decoder's
 * prefix. apply_patch loads the reference, streams the patch through the decoder into the output,
 * and accepts the result only if its size fits, the zstd stream is complete and the data is
 * flushed to disk. spawn_apply runs this on a blocking task and hands the outcome to
 * DeltaJob::wait through a shared one-shot. On failure, what was already written to the output
 * stays there for the caller to deal with.
 */
#include "download/delta.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <zstd.h>

#include "core/log.hpp"
#include "platform/file_links.hpp"

namespace tolvan::download::delta {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::download::delta";

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

LauncherError zstd_error(std::size_t code) { return error::io_other(ZSTD_getErrorName(code)); }

std::string optional_text(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The reference's bytes: mapped when possible, else read into memory.
struct Reference {
    platform::MappedFile mapped;
    std::string buffer;
    bool is_mapped = false;
    // Built on each call, not stored, because a Reference is moved when returned and a short
    // string keeps its characters inside the object, where a stored view would dangle.
    std::string_view bytes() const { return is_mapped ? mapped.bytes() : std::string_view(buffer); }
};

Result<Reference> load_reference(const std::filesystem::path& path) {
    Reference ref;
    // A failed mapping is only logged, since reading the file gives the same bytes at the cost of
    // holding them all in memory.
    if (auto mapped = platform::MappedFile::open(path)) {
        ref.mapped = std::move(*mapped);
        ref.is_mapped = true;
        return ref;
    } else {
        log::debug(kTarget, "delta: projection impossible, lecture en mémoire", {{"error", mapped.error().display()}});
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error::io("open " + path.string(), errno));
    ref.buffer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(error::io("read " + path.string(), EIO));
    return ref;
}
}  // namespace

Result<void> apply_patch(const std::filesystem::path& reference, const std::filesystem::path& patch,
                         const std::filesystem::path& output, std::optional<std::uint64_t> expected_size) {
    std::error_code ec;
    const auto reference_size = std::filesystem::file_size(reference, ec);
    if (ec) return fail(error::io("open " + reference.string(), ec));
    // Tested before loading, so an oversized reference is never read into memory.
    if (reference_size > kMaxWindow)
        return fail(error::io_other("delta: référence plus grande que la fenêtre du décodeur"));
    auto ref = TRY(load_reference(reference));

    File in(std::fopen(patch.c_str(), "rbe"));
    if (!in) return fail(error::io("open " + patch.string(), errno));
    File out(std::fopen(output.c_str(), "wbe"));
    if (!out) return fail(error::io("open " + output.string(), errno));

    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return fail(error::io_other("delta: contexte zstd indisponible"));
    // Raises the decoder's window limit to 2^31 bytes, or 2 GiB. By default zstd refuses streaming
    // frames that need more than 128 MiB, which patches against large files can exceed.
    if (const auto r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31); ZSTD_isError(r))
        return fail(zstd_error(r));
    // zstd keeps a pointer to these bytes and does not copy them, so ref must outlive the
    // decoding. The patch decodes correctly only against the same reference it was made from.
    if (const auto r = ZSTD_DCtx_refPrefix(dctx.get(), ref.bytes().data(), ref.bytes().size()); ZSTD_isError(r))
        return fail(zstd_error(r));

    const std::uint64_t cap = expected_size.value_or(kMaxWindow);
    std::uint64_t written = 0;
    std::vector<char> in_buf(ZSTD_DStreamInSize());
    std::vector<char> out_buf(ZSTD_DStreamOutSize());
    // Starts non-zero so that an empty patch, which never enters the inner loop, is still reported
    // as truncated.
    std::size_t hint = 1;
    bool over_cap = false;

    // Writes decoded bytes, never more than cap + 1 in all.
    const auto emit = [&](std::size_t n) -> Result<void> {
        // The one byte beyond the cap tells too much output from exactly enough. With a cap of 100
        // and 90 written, a block of 64 leaves room for 11: the total becomes 101 and decoding
        // stops. Both loops end once over_cap is set, so room is at least 1 on entry.
        const std::uint64_t room = cap + 1 - written;
        const std::size_t keep = n > room ? static_cast<std::size_t>(room) : n;
        if (keep > 0 && std::fwrite(out_buf.data(), 1, keep, out.get()) != keep)
            return fail(error::io("write " + output.string(), errno ? errno : EIO));
        written += keep;
        if (written > cap) over_cap = true;
        return {};
    };

    while (!over_cap) {
        const std::size_t got = std::fread(in_buf.data(), 1, in_buf.size(), in.get());
        // fread returns 0 both at the end of the file and on an error, and only ferror tells them
        // apart.
        if (got == 0) {
            if (std::ferror(in.get())) return fail(error::io("read " + patch.string(), errno ? errno : EIO));
            break;
        }
        ZSTD_inBuffer input{in_buf.data(), got, 0};
        while (input.pos < input.size && !over_cap) {
            ZSTD_outBuffer out_b{out_buf.data(), out_buf.size(), 0};
            // Zero means that a frame is fully decoded and flushed; another value means that more
            // input or output is expected.
            hint = ZSTD_decompressStream(dctx.get(), &out_b, &input);
            if (ZSTD_isError(hint)) return fail(zstd_error(hint));
            TRY(emit(out_b.pos));
        }
    }
    // Output the decoder still holds once the input is used up.
    while (!over_cap && hint != 0) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer out_b{out_buf.data(), out_buf.size(), 0};
        hint = ZSTD_decompressStream(dctx.get(), &out_b, &input);
        if (ZSTD_isError(hint)) return fail(zstd_error(hint));
        // No output without new input means that the decoder needs data the patch does not have.
        // Leaving here avoids an endless loop, and the non-zero hint then gives the truncation
        // error.
        if (out_b.pos == 0) break;
        TRY(emit(out_b.pos));
    }

    // A known size must match exactly: with 100 expected, both 99 and 101 fail. Without one, only
    // the cap applies.
    const bool size_ok = expected_size ? written == *expected_size : written <= cap;
    if (!size_ok)
        return fail(error::io_other(fmt::format("delta: {} octets produits, attendu {} (plafond {})", written,
                                                optional_text(expected_size), cap),
                                    std::errc::bad_message));
    // zstd decodes a truncated patch without error; only the final hint tells.
    if (hint != 0) return fail(error::io_other("delta: patch tronqué (flux zstd incomplet)", std::errc::bad_message));
    // Comes last, so success is reported only after the flush has succeeded.
    TRY(platform::flush_to_disk(out.get(), output));
    return {};
}

Result<void> DeltaJob::wait() {
    m_task.join();
    // After the join the task can no longer set a result, so one that is not ready now will never
    // come and waiting for it would be pointless.
    if (!m_result->ready()) return fail(error::internal("delta job ended without a result"));
    return m_result->wait();
}

DeltaJob spawn_apply(std::filesystem::path reference, std::filesystem::path patch, std::filesystem::path output,
                     std::optional<std::uint64_t> expected_size) {
    auto result = std::make_shared<rt::Oneshot<Result<void>>>();
    // The paths and the shared result are captured by copy, because the task may outlive this
    // call. Exceptions such as a failed allocation become an error result, so wait can still
    // report what happened.
    auto task = rt::spawn_blocking("delta", [=](std::stop_token) {
        try {
            result->set(apply_patch(reference, patch, output, expected_size));
        } catch (const std::exception& e) {
            result->set(fail(error::internal(std::string("delta job failed: ") + e.what())));
        }
    });
    return DeltaJob(std::move(task), std::move(result));
}

}  // namespace tolvan::download::delta
