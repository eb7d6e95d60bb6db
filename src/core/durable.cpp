/*
 * Flushes folder trees to disk by one of two routes, chosen for each tree. A tree whose file
 * system answers to syncfs is flushed on the spot, while the others are spread out into one shared
 * list of files and folders. That list is worked through after the last tree has been looked at,
 * by a group of blocking workers that finish the files before the folders start. A failure in one
 * route ends the whole call, so a success means both are done.
 */
#include "core/durable.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/no_follow.hpp"
#include "core/rt.hpp"

namespace tolvan {

namespace fs = std::filesystem;

namespace {

constexpr long kFuseMagic = 0x65735546;

// Syncs what `path` names: a file's data (its size with it), a folder's
// entries. A link is not ours to sync, and a missing path holds nothing.
Result<void> sync_one(const std::string& path, bool folder) {
    // O_NOFOLLOW makes opening a file path that is a link fail with ELOOP, which counts as nothing
    // to sync.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return {};
        return fail(error::io("open for sync " + path, errno));
    }
    const int synced = folder ? ::fsync(fd) : ::fdatasync(fd);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (synced != 0) return fail(error::io("sync " + path, err));
    return {};
}

struct SyncList {
    std::vector<std::string> files;
    std::set<std::string> folders;
};

// The folders from `rel`'s own up to `top`, as full paths.
void add_parents(SyncList& list, const std::string& top, std::string_view rel) {
    // For "a/b/c.jar" this lists top/a/b, then top/a, and ends when no slash is left. It also
    // stops at a folder already in the set, so files that share a folder climb from it once.
    for (auto slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0; slash = rel.rfind('/', slash - 1)) {
        if (!list.folders.insert(top + "/" + std::string(rel.substr(0, slash))).second) break;
    }
}

void add_tree(SyncList& list, const DurableTree& tree) {
    const std::string top = tree.top.native();
    for (const auto& rel : tree.files) {
        list.files.push_back(top + "/" + rel);
        add_parents(list, top, rel);
    }
    for (const auto& rel : tree.folders) {
        list.folders.insert(top + "/" + rel);
        add_parents(list, top, rel);
    }
    for (const auto& rel : tree.whole_folders) {
        list.folders.insert(top + "/" + rel);
        add_parents(list, top, rel);
        // An unreadable or missing folder has nothing laid in it to sync.
        (void)walk_beneath(tree.top, tree.top / rel, [&](const WalkEntry& entry) {
            if (S_ISDIR(entry.status.st_mode)) list.folders.insert(entry.path.native());
            else if (S_ISREG(entry.status.st_mode)) list.files.push_back(entry.path.native());
            return WalkStep::Continue;
        });
    }
    list.folders.insert(top);
    if (tree.top.has_parent_path()) list.folders.insert(tree.top.parent_path().native());
}

// Files first, then folders: a name made durable before its content would
// bring back an empty file.
Result<void> sync_all(const std::vector<std::string>& paths, bool folders, std::size_t in_flight) {
    // The shared counter hands each index to exactly one worker, which needs no lock for that.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<LauncherError> first;
    const auto work = [&](std::stop_token) {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            // A failure does not stop the others: the remaining paths are still synced, and the
            // first error recorded is the one returned.
            if (auto synced = sync_one(paths[i], folders); !synced) {
                std::lock_guard lock(mutex);
                if (!first) first = std::move(synced.error());
            }
        }
    };
    // At least one worker and no more than there are paths: 0 in flight with 5 paths gives 1, 8
    // with 3 paths gives 3, and an empty list starts none.
    const std::size_t workers = std::min(std::max<std::size_t>(in_flight, 1), paths.size());
    std::vector<rt::Task> tasks;
    tasks.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) tasks.push_back(rt::spawn_blocking("durable-sync", work));
    // The workers hold references to this function's locals, so all must be joined before it
    // returns. After that `first` can be read without the mutex.
    for (auto& task : tasks) task.join();
    if (first) return fail(std::move(*first));
    return {};
}

}  // namespace

DurableWay durable_way(const fs::path& folder) {
    struct statfs st {};
    // A folder that can't be queried, a missing one included, goes file by file, where absent
    // paths are skipped.
    if (::statfs(folder.c_str(), &st) != 0) return DurableWay::EachFile;
    return st.f_type == kFuseMagic ? DurableWay::EachFile : DurableWay::FileSystem;
}

Result<void> make_durable(std::span<const DurableTree> trees, std::size_t in_flight) {
    std::set<dev_t> synced_devices;
    SyncList each;
    for (const auto& tree : trees) {
        if (durable_way(tree.top) == DurableWay::EachFile) {
            add_tree(each, tree);
            continue;
        }
        struct stat st {};
        if (::stat(tree.top.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail(error::io("stat for sync " + tree.top.string(), errno));
        }
        // syncfs covers the whole file system, so a second tree on the same device is already
        // flushed.
        if (!synced_devices.insert(st.st_dev).second) continue;
        const int fd = ::open(tree.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(error::io("open for sync " + tree.top.string(), errno));
        const int synced = ::syncfs(fd);
        const int err = errno;
        ::close(fd);
        if (synced != 0) return fail(error::io("syncfs " + tree.top.string(), err));
    }
    TRY(sync_all(each.files, false, in_flight));
    // The workers pick paths by index, which a set can't offer; the set has already removed
    // duplicates.
    const std::vector<std::string> folders(each.folders.begin(), each.folders.end());
    return sync_all(folders, true, in_flight);
}

}  // namespace tolvan
