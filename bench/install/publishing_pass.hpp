#pragma once

// The bare pass that does the durable work of an install, and nothing else:
// receive each file, hash it as it arrives, write it into a file without a
// name in its blob's folder of a content store, give it the blob's name once
// its digest matches, link it into the game's folder, make all of it last
// on disk, then write a checkpoint that vouches for it (a temporary, flushed,
// renamed, its folder flushed). The install is measured against it: what the
// install spends beyond it is its own bookkeeping.
//
// The order in which the pass makes its files last is a parameter, so the
// orders an install could take are measured side by side on the same files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/durable.hpp"
#include "core/sha256.hpp"
#include "net/http_client.hpp"
#include "platform/file_links.hpp"
#include "runtime/preparation/preparation.hpp"
#include "support/nginx_host.hpp"

namespace tolvan::bench {

enum class DurableOrder {
    // The install's (platform::CompletedWriteback): files flushed together
    // each time another 64 MiB of them were written, a file of 64 MiB or
    // more starting its own writeback once complete, one flush at the end.
    Install,
    // A file's writeback starts once it is complete, one flush of the file
    // system at the end.
    WritebackThenSync,
    // No writeback of its own: one flush at the end.
    OneSync,
    // A flush of the file system each time another 64 MiB were written, one at the end.
    SyncPerBatch,
    // Each file, its blob's folder and its link's folder flushed as it is placed.
    FsyncEach,
};

inline const char* order_name(DurableOrder order) {
    switch (order) {
        case DurableOrder::Install: return "writeback_large_sync_per_batch";
        case DurableOrder::WritebackThenSync: return "writeback_then_sync";
        case DurableOrder::OneSync: return "one_sync";
        case DurableOrder::SyncPerBatch: return "sync_per_batch";
        case DurableOrder::FsyncEach: return "fsync_each";
    }
    return "";
}

class PublishingPass {
public:
    // `paths` under the host's `prefix`, `digests` their SHA-256 in the same order.
    PublishingPass(const NginxHost& host, std::string prefix, const std::vector<std::string>& paths,
                   const std::vector<std::string>& digests, std::size_t in_flight)
        : m_host(host), m_prefix(std::move(prefix)), m_paths(paths), m_digests(digests), m_in_flight(in_flight) {}

    // Lays every file under `top` (a store in `top`/store, the game's folder in `top`/game).
    [[nodiscard]] Result<void> run(net::HttpClient& http, const fs::path& top, DurableOrder order) const {
        const fs::path store = top / "store";
        const fs::path game = top / "game";
        std::error_code ec;
        fs::create_directories(store / "blobs", ec);
        fs::create_directories(game, ec);
        if (ec) return fail(error::io("create " + top.string(), ec));
        std::vector<Placed> placed(m_paths.size());
        auto writeback = writeback_of(order);
        auto laid = runtime::preparation::run_bounded(m_paths.size(), m_in_flight, [&](std::size_t i) {
            return place(http, i, store, game, order, writeback.get(), placed[i]);
        });
        if (laid && order != DurableOrder::FsyncEach) {
            // As the install's flush: one syncfs on the kernel's file
            // systems, each file and folder on the others.
            DurableTree store_tree{store, {}, {}, {}};
            DurableTree game_tree{game, {}, {}, {}};
            if (durable_way(store) == DurableWay::EachFile) {
                std::set<std::string> folders;
                for (const auto& p : placed) folders.insert("blobs/" + p.sha256.substr(0, 2));
                store_tree.folders.assign(folders.begin(), folders.end());
                game_tree.files = m_paths;
            }
            laid = make_durable(std::array{std::move(store_tree), std::move(game_tree)}, m_in_flight);
        }
        if (!laid) return laid;
        // The checkpoint: every file with its digest, size and write time.
        std::string text = "{\"files\":{";
        for (std::size_t i = 0; i < m_paths.size(); ++i) {
            if (i > 0) text += ',';
            text += '"' + m_paths[i] + "\":{\"sha256\":\"" + placed[i].sha256 +
                    "\",\"size\":" + std::to_string(placed[i].size) +
                    ",\"mtime_ms\":" + std::to_string(placed[i].mtime_ms) + '}';
        }
        text += "}}";
        return write_file_atomically(game / ".tolvan-installed.json", text, FileAccess::KeepExisting,
                                     Durability::ContentAndName);
    }

private:
    struct Placed {
        std::string sha256;
        std::uint64_t size = 0;
        std::int64_t mtime_ms = 0;
    };

    // The writeback started as each file is complete, in the orders that start any.
    static std::unique_ptr<platform::CompletedWriteback> writeback_of(DurableOrder order) {
        using platform::CompletedWriteback;
        constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
        switch (order) {
            case DurableOrder::Install: return std::make_unique<CompletedWriteback>();
            case DurableOrder::WritebackThenSync: return std::make_unique<CompletedWriteback>(0, kNever);
            case DurableOrder::SyncPerBatch:
                return std::make_unique<CompletedWriteback>(kNever, CompletedWriteback::kBatchBytes);
            case DurableOrder::OneSync:
            case DurableOrder::FsyncEach: return nullptr;
        }
        return nullptr;
    }

    static int in_folder(const fs::path& folder, const std::function<int()>& opening) {
        int result = opening();
        if (result >= 0 || errno != ENOENT) return result;
        std::error_code ec;
        fs::create_directories(folder, ec);
        return ec ? -1 : opening();
    }

    static Result<void> sync_folder(const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(error::io("open " + folder.string(), errno));
        const int synced = ::fsync(fd);
        ::close(fd);
        if (synced != 0) return fail(error::io("fsync " + folder.string(), errno));
        return {};
    }

    Result<void> place(net::HttpClient& http, std::size_t i, const fs::path& store, const fs::path& game,
                       DurableOrder order, platform::CompletedWriteback* writeback, Placed& out) const {
        const std::string& expected = m_digests[i];
        const fs::path blob_folder = store / "blobs" / expected.substr(0, 2);
        thread_local std::vector<char> buffer(256 * 1024);
        std::size_t held = 0;
        int fd = -1;
        tolvan::Sha256 state;
        const auto drain = [&]() -> Result<void> {
            for (std::size_t done = 0; done < held;) {
                const auto n = ::write(fd, buffer.data() + done, held - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail(error::io("write", errno));
                done += static_cast<std::size_t>(n);
            }
            held = 0;
            return {};
        };
        net::BodySink sink;
        sink.on_head = [&](std::uint16_t, const net::Headers&) -> Result<void> {
            fd = in_folder(blob_folder,
                           [&] { return ::open(blob_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); });
            if (fd < 0) return fail(error::io("open unnamed in " + blob_folder.string(), errno));
            return {};
        };
        sink.on_data = [&](std::string_view chunk) -> Result<void> {
            state.update(chunk);
            while (!chunk.empty()) {
                const std::size_t n = std::min(chunk.size(), buffer.size() - held);
                std::memcpy(buffer.data() + held, chunk.data(), n);
                held += n;
                chunk.remove_prefix(n);
                if (held == buffer.size()) TRY(drain());
            }
            return {};
        };
        auto fetched = fetch_from_host(http, m_host.url(m_prefix + m_paths[i]), "tok", std::move(sink));
        const auto close_fd = [&] {
            if (fd >= 0) ::close(fd);
        };
        if (fetched) fetched = drain();
        if (!fetched) {
            close_fd();
            return fetched;
        }
        if (state.finish_hex() != expected) {
            close_fd();
            return fail(error::runtime("digest mismatch: " + m_paths[i]));
        }
        struct stat st {};
        ::fstat(fd, &st);
        out = {expected, static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
        if (writeback) writeback->completed(fd, out.size);
        if (order == DurableOrder::FsyncEach && ::fsync(fd) != 0) {
            close_fd();
            return fail(error::io("fsync", errno));
        }
        // The blob's name, once its digest matched; a blob another file
        // already gave the name stays as it is.
        const fs::path blob = blob_folder / expected;
        char self[48];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const bool named = ::linkat(AT_FDCWD, self, AT_FDCWD, blob.c_str(), AT_SYMLINK_FOLLOW) == 0 || errno == EEXIST;
        const int named_errno = errno;
        close_fd();
        if (!named) return fail(error::io("link " + blob.string(), named_errno));
        const fs::path dest = game / m_paths[i];
        if (in_folder(dest.parent_path(), [&] { return ::link(blob.c_str(), dest.c_str()); }) != 0 && errno != EEXIST)
            return fail(error::io("link " + dest.string(), errno));
        if (order == DurableOrder::FsyncEach) {
            TRY(sync_folder(blob_folder));
            TRY(sync_folder(dest.parent_path()));
        }
        return {};
    }

    const NginxHost& m_host;
    std::string m_prefix;
    const std::vector<std::string>& m_paths;
    const std::vector<std::string>& m_digests;
    std::size_t m_in_flight;
};

}  // namespace tolvan::bench
