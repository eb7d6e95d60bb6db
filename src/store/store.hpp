#pragma once

// The content-addressed blob store: every installed game file is kept once
// under <store>/blobs/<first two hex>/<sha256>, and installed files are hard
// links to their blob (a copy where links cannot be made). Blobs are
// read-only (kBlobPermissions), so a write through an installed file's name
// fails instead of changing the blob. A hash is checked as hexadecimal before
// any path is built from it.
//
// Threads: no lock guards the store; operations rely on atomic renames and
// link creation, and on the collection never removing a blob younger than
// 300 s or with a second link. Calls block the calling thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace tolvan::store {

namespace fs = std::filesystem;

// <root>/blobs/<first two characters, or "00">/<hash>; the hash is used as given.
// Built as one text: every file of an install asks for its blob's path.
inline std::string blob_path_text(const fs::path& root, std::string_view hash) {
    std::string path;
    path.reserve(root.native().size() + hash.size() + 10);
    path = root.native();
    if (!path.empty() && path.back() != '/') path += '/';
    path += "blobs/";
    path += hash.size() < 2 ? std::string_view("00") : hash.substr(0, 2);
    path += '/';
    path += hash;
    return path;
}
inline fs::path blob_path(const fs::path& root, std::string_view hash) { return fs::path(blob_path_text(root, hash)); }

// At least 2 characters, all hexadecimal digits.
inline bool is_hex_name(std::string_view text) {
    if (text.size() < 2) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A blob's own name: 64 lower-case hexadecimal digits. Anything else in a
// blob folder is a temporary (a download or a copy on its way in).
inline bool is_blob_name(std::string_view name) {
    if (name.size() != 64) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Whether the blob is an existing file; callers lower-case the hash first.
inline bool blob_exists(const fs::path& root, std::string_view hash) {
    if (!is_hex_name(hash)) return false;
    std::error_code ec;
    return fs::is_regular_file(blob_path(root, hash), ec);
}

// A blob's mode: read-only for everyone, as its hard links in game folders.
inline constexpr fs::perms kBlobPermissions = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// The file operations the store retries or falls back from; tests replace
// them to produce locked files, missing hard-link support or other volumes.
class StoreFileOps {
public:
    virtual ~StoreFileOps() = default;
    virtual std::error_code rename(const fs::path& from, const fs::path& to) = 0;
    virtual std::error_code hard_link(const fs::path& target, const fs::path& link) = 0;
    // A missing file is not an error.
    virtual std::error_code remove(const fs::path& path) = 0;
    // Copies `from` to a new file `to` (which must not exist).
    virtual std::error_code copy_new(const fs::path& from, const fs::path& to) = 0;
};

class SystemStoreFileOps final : public StoreFileOps {
public:
    std::error_code rename(const fs::path& from, const fs::path& to) override;
    std::error_code hard_link(const fs::path& target, const fs::path& link) override;
    std::error_code remove(const fs::path& path) override;
    std::error_code copy_new(const fs::path& from, const fs::path& to) override;
};

// The blob store under one content root's folder "store". Failures are Io
// errors whose kind tells invalid input (not hexadecimal), not found, invalid
// data (content differs from its name) or the OS error.
class BlobStore {
public:
    BlobStore(fs::path root, Clock& clock);
    BlobStore(fs::path root, Clock& clock, StoreFileOps& ops);

    const fs::path& root() const { return m_root; }
    fs::path blob_path(std::string_view hash) const { return store::blob_path(m_root, hash); }
    bool blob_exists(std::string_view hash) const;

    // What the folder of the blob `hash` (lower-case) holds of it: the blob,
    // a partial download of it. Each blob folder is listed once by this
    // object, when a first hash of it is asked about, instead of one look per
    // blob (a missing folder is created then, for the download that
    // follows); blobs this object takes in afterwards are added (ingest,
    // note_arrived), evicted ones removed. A blob that another install
    // brings after the listing reads as missing: it is fetched again, and
    // its arrival replaces the blob with the same bytes.
    struct Presence {
        bool blob = false;
        bool part = false;
    };
    [[nodiscard]] Presence presence(std::string_view hash);
    // The blob `hash` was just published by a download into blob_path(hash).
    void note_arrived(std::string_view hash);
    // About `blobs` blobs will be asked about and brought in: each folder's
    // listing keeps room for its share from the start instead of growing.
    // Call before the first presence(); a hint only.
    void expect_blobs(std::size_t blobs);

    // Moves the verified file `tmp` into the store as the blob `hash` (or
    // deletes it when the blob exists). Across volumes it copies through a
    // temporary beside the blob. Afterwards `tmp` no longer exists.
    [[nodiscard]] Result<void> ingest(std::string_view hash, const fs::path& tmp);
    // A fresh download of `hash` is fetched to blob_path(hash) itself: its
    // bytes go to "<hash>.part" beside the blob, and the rename that ends the
    // download, once the digest taken as they arrived matched `hash`, is the
    // blob's arrival; a reader never sees a partial blob and nothing is read
    // twice. The blob's time is that of its last write, or the time of its
    // arrival for a partial file completed by an earlier run, so the
    // collection's grace period covers it until it is linked.
    // Makes `dest` a hard link to the blob (a copy when links are impossible).
    // `hard_linked`, when given, tells which: true when `dest` is the blob's
    // own file (its size and write time are the blob's).
    [[nodiscard]] Result<void> link(std::string_view hash, const fs::path& dest, bool* hard_linked = nullptr);
    // Makes `dest` hold the content `hash`: from the store, or by adopting a
    // matching file already at `dest`.
    [[nodiscard]] Result<void> ensure_from_store(std::string_view hash, const fs::path& dest);
    // Removes a blob whose content contradicted its name; true when removed.
    bool evict_blob(std::string_view hash);
    // Reads the blob `hash` whole: true when it holds the content its name
    // says (it is then made read-only again, should a tool have changed its
    // mode); a blob that contradicts its name (a file written in place
    // through a link, or a disk fault) is evicted, and false answers that the
    // store has no such content now.
    [[nodiscard]] bool verify_blob(std::string_view hash);
    // Looks only at the blob's size: a blob of another size than `size`
    // (emptied or cut short by a power cut before its content reached the
    // disk) is evicted, and false answers that the store has no such content
    // now. True when the blob has that size or is not there.
    bool evict_if_other_size(std::string_view hash, std::uint64_t size);

private:
    // A blob's name as the 256 bits its 64 digits spell: the listings keep
    // four words a blob instead of a string of its name, and compare words.
    using BlobKey = std::array<std::uint64_t, 4>;
    struct BlobKeyHash {
        // The digits of a digest are spread already.
        std::size_t operator()(const BlobKey& key) const noexcept { return key[0] ^ key[2]; }
    };
    static BlobKey blob_key(std::string_view name);
    // Listed once under its own lock: a once_flag wakes its waiters with a
    // system call each time, 256 of them an install, most with none waiting.
    struct FolderListing {
        std::mutex mutex;
        bool listed = false;  // under `mutex`: listed, or tried
        bool ready = false;   // under `mutex`: listed, and kept up to date since
        std::unordered_set<BlobKey, BlobKeyHash> blobs;
        std::unordered_set<BlobKey, BlobKeyHash> parts;
    };
    void pause_after_locked(int attempt);
    void mark_arrived(const fs::path& blob);
    // The folder listing of `hash` (a blob name), listed first when `list`.
    FolderListing& listing(std::string_view hash, bool list);
    void note_listed(std::string_view hash, bool present);

    fs::path m_root;
    std::size_t m_expected_per_folder = 0;
    std::unique_ptr<std::array<FolderListing, 256>> m_listings = std::make_unique<std::array<FolderListing, 256>>();
    Clock& m_clock;
    SystemStoreFileOps m_system_ops;
    StoreFileOps& m_ops;
};

// One download of a blob at a time in this process: a second install
// wanting the same blob waits for the first (then finds the blob) instead of
// writing the same staging file. Released when destroyed.
class StagingClaim {
public:
    // Waits for the claim on `hash`; nothing when `stop` is requested first.
    static std::optional<StagingClaim> acquire(std::string_view hash, std::stop_token stop);
    StagingClaim(StagingClaim&& other) noexcept
        : m_key(std::move(other.m_key)), m_held(std::exchange(other.m_held, false)) {}
    StagingClaim& operator=(StagingClaim&&) = delete;
    StagingClaim(const StagingClaim&) = delete;
    ~StagingClaim();

    // The claimed text: a digest's 64 characters held in place, for the
    // claim every file of an install takes and gives back; a longer text
    // on the heap.
    class Key {
    public:
        explicit Key(std::string_view text);
        std::string_view view() const {
            return m_size <= kInline ? std::string_view(m_inline.data(), m_size) : std::string_view(m_longer);
        }

    private:
        static constexpr std::size_t kInline = 64;
        std::array<char, kInline> m_inline{};
        std::size_t m_size = 0;
        std::string m_longer;
    };

private:
    explicit StagingClaim(Key key) : m_key(std::move(key)), m_held(true) {}
    Key m_key;
    bool m_held = false;
};

// How old an unlinked blob or a store temporary must be before a sweep
// removes it: another install may be between writing it and linking it.
inline constexpr std::chrono::seconds kCollectionGrace{300};

// Removes blobs (64-hex names only) that nothing links to any more (one link)
// and that are at least kCollectionGrace old. Returns how many were removed; 0 without a blobs folder.
[[nodiscard]] Result<std::uint64_t> gc_unreferenced(const fs::path& root, Clock& clock);
// The file's number of hard links.
[[nodiscard]] Result<std::uint64_t> hard_link_count(const fs::path& path);
// Bytes of the files below these folders, each physical file counted once;
// symbolic links are neither followed nor counted, nor temporaries in a
// store's blob folders (names other than a blob's). Never fails.
std::uint64_t disk_usage(const std::vector<fs::path>& folders);

}  // namespace tolvan::store
