#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "core/folder_entries.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/sha256.hpp"
#include "core/staging_names.hpp"
#include "core/text.hpp"
#include "platform/file_links.hpp"
#include "platform/file_ops.hpp"
#include "store/store.hpp"

namespace tolvan::store {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::store";
constexpr int kTries = 5;

LauncherError io_error(std::string text, const std::error_code& ec) {
    IoFailure failure;
    failure.text = std::move(text);
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        failure.os_error = ec.value();
        failure.kind = static_cast<std::errc>(ec.value());
    } else {
        failure.kind = std::errc::io_error;
    }
    return errors::Io{std::move(failure)};
}

std::string describe(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A random version-4 UUID in its hyphenated lower-case form.
std::string uuid_v4() {
    unsigned char b[16] = {};
    if (RAND_bytes(b, sizeof b) != 1) {
        // Uniqueness only has to hold within one folder for a short while.
        static std::atomic<std::uint64_t> counter{0};
        const auto n =
            ++counter ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(n >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        out += digits[b[k] >> 4];
        out += digits[b[k] & 0x0f];
    }
    return out;
}

// Blobs are read-only (0444): a game file is a hard link of its blob, so a
// write through its name would change the blob under its hash. Best-effort:
// a file system without Unix modes (FAT, exFAT) may refuse it, and the
// repair's content check covers what a mode cannot keep out.
void seal(const fs::path& file) {
    std::error_code ec;
    fs::permissions(file, kBlobPermissions, fs::perm_options::replace, ec);
    if (ec)
        log::debug(kTarget, "cas: blob non passé en lecture seule (best-effort)",
                   {{"error", describe(ec)}, {"file", file.string()}});
}

bool same_file(const fs::path& a, const fs::path& b) {
    const auto ia = platform::file_identity(a);
    const auto ib = platform::file_identity(b);
    return ia && ib && *ia == *ib;
}
}  // namespace

std::error_code SystemStoreFileOps::rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::error_code SystemStoreFileOps::hard_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_hard_link(target, link, ec);
    return ec;
}

std::error_code SystemStoreFileOps::remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
}

// Copies the bytes only: the standard copy also copies the mode and fails
// where the disk keeps none (FAT through fusefat answers ENOSYS).
std::error_code SystemStoreFileOps::copy_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
    auto copied = platform::SystemFileOps{}.copy_file(from, to);
    if (copied) return {};
    const auto* io = copied.error().as<errors::Io>();
    if (io && io->failure.os_error) return {*io->failure.os_error, std::generic_category()};
    return std::make_error_code(std::errc::io_error);
}

BlobStore::BlobStore(fs::path root, Clock& clock) : m_root(std::move(root)), m_clock(clock), m_ops(m_system_ops) {}

BlobStore::BlobStore(fs::path root, Clock& clock, StoreFileOps& ops)
    : m_root(std::move(root)), m_clock(clock), m_ops(ops) {}

bool BlobStore::blob_exists(std::string_view hash) const { return store::blob_exists(m_root, hash); }

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

// `name` is a blob name (is_blob_name): its digits are 0-9 and a-f only,
// whose low four bits, plus 9 for a letter, are their value. Eight digits
// at a time: their values, a byte each, are packed into 32 bits; the key
// is only ever compared and hashed, so the order of the nibbles is free.
BlobStore::BlobKey BlobStore::blob_key(std::string_view name) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    BlobKey key{};
    for (std::size_t k = 0; k < 8; ++k) {
        std::uint64_t digits;
        std::memcpy(&digits, name.data() + k * 8, 8);
        std::uint64_t v = (digits & (0x0f * ones)) + 9 * ((digits >> 6) & ones);
        v = (v | v >> 4) & 0x00ff00ff00ff00ffull;
        v = (v | v >> 8) & 0x0000ffff0000ffffull;
        v = (v | v >> 16) & 0x00000000ffffffffull;
        key[k / 2] |= v << (k % 2 * 32);
    }
    return key;
}

BlobStore::FolderListing& BlobStore::listing(std::string_view hash, bool list) {
    FolderListing& folder = (*m_listings)[static_cast<std::size_t>(hex_digit(hash[0]) * 16 + hex_digit(hash[1]))];
    if (!list) return folder;
    std::lock_guard lock(folder.mutex);
    if (!std::exchange(folder.listed, true)) {
        const fs::path path = store::blob_path(m_root, hash).parent_path();
        folder.ready = true;
        folder.blobs.reserve(m_expected_per_folder);
        FolderEntries entries;
        if (!entries.open_at(AT_FDCWD, path.c_str(), false)) {
            if (errno == ENOENT) {
                // A folder that cannot be made fails the download's own open.
                // One call when the store's folder is there, as it is for all
                // but the first of its 256 folders.
                std::error_code ec;
                if (!fs::create_directory(path, ec) && ec) fs::create_directories(path, ec);
            } else {
                folder.ready = false;  // unreadable: each blob is looked at alone
            }
            return folder;
        }
        constexpr std::string_view part_suffix = staging::kPartSuffix;
        for (FolderEntries::Entry entry; entries.next(entry);) {
            const std::string_view name = entry.name;
            const bool blob = is_blob_name(name);
            const std::string_view part = name.substr(0, name.size() - std::min(name.size(), part_suffix.size()));
            const bool partial = !blob && name.ends_with(part_suffix) && is_blob_name(part);
            if (!blob && !partial) continue;
            // Only the names that count are looked up where the listing gives no type.
            if (listed_type(entries.fd(), entry) != DT_REG) continue;
            if (blob) folder.blobs.insert(blob_key(name));
            else folder.parts.insert(blob_key(part));
        }
    }
    return folder;
}

BlobStore::Presence BlobStore::presence(std::string_view hash) {
    if (!is_blob_name(hash)) return {blob_exists(hash), true};
    FolderListing& folder = listing(hash, true);
    std::lock_guard lock(folder.mutex);
    if (!folder.ready) return {blob_exists(hash), true};
    const auto key = blob_key(hash);
    return {folder.blobs.contains(key), folder.parts.contains(key)};
}

// A folder not listed yet is left alone: its listing, later, sees the change.
void BlobStore::note_listed(std::string_view hash, bool present) {
    if (!is_blob_name(hash)) return;
    FolderListing& folder = listing(hash, false);
    std::lock_guard lock(folder.mutex);
    if (!folder.ready) return;
    const auto key = blob_key(hash);
    folder.parts.erase(key);
    if (present) folder.blobs.insert(key);
    else folder.blobs.erase(key);
}

void BlobStore::note_arrived(std::string_view hash) { note_listed(hash, true); }

void BlobStore::expect_blobs(std::size_t blobs) {
    // The digits of a digest spread blobs evenly over the folders; a folder
    // past its share only grows its table once more.
    m_expected_per_folder = blobs / m_listings->size() + blobs / (4 * m_listings->size()) + 1;
}

// The file that just moved in may be old (a complete partial download left
// by an earlier run): its time restarts now, so the collection's grace period
// covers it until the install links it. Only ever the file this ingest put
// there: an existing blob shares its time with its hard links, which the hash
// cache trusts.
void BlobStore::mark_arrived(const fs::path& blob) {
    std::error_code ec;
    fs::last_write_time(blob, std::chrono::file_clock::from_sys(m_clock.system_now()), ec);
    if (ec)
        log::debug(kTarget, "cas: date du blob non rafraîchie (best-effort)",
                   {{"error", describe(ec)}, {"blob", blob.string()}});
}

void BlobStore::pause_after_locked(int attempt) { m_clock.sleep_for(std::chrono::milliseconds(150 * (attempt + 1))); }

bool BlobStore::evict_blob(std::string_view hash) {
    const auto name = ascii_lower(hash);
    if (!is_hex_name(name)) return false;
    const auto blob = blob_path(name);
    std::error_code ec;
    if (fs::remove(blob, ec)) {
        note_listed(name, false);
        log::warn(kTarget, "cas: blob évincé — son contenu démentait son nom", {{"blob", blob.string()}});
        return true;
    }
    if (ec)
        log::warn(kTarget, "cas: éviction impossible du blob incohérent",
                  {{"error", describe(ec)}, {"blob", blob.string()}});
    return false;
}

bool BlobStore::verify_blob(std::string_view hash) {
    const auto name = ascii_lower(hash);
    if (!is_hex_name(name)) return false;
    const auto blob = blob_path(name);
    std::error_code ec;
    const auto status = fs::symlink_status(blob, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    auto digest = sha256_file_hex(blob);
    if (!digest) {
        log::warn(kTarget, "cas: blob illisible pendant la vérification",
                  {{"error", digest.error().display()}, {"blob", blob.string()}});
        return false;
    }
    if (ascii_lower(*digest) != name) {
        evict_blob(name);
        return false;
    }
    if (status.permissions() != kBlobPermissions) seal(blob);
    return true;
}

bool BlobStore::evict_if_other_size(std::string_view hash, std::uint64_t size) {
    const auto name = ascii_lower(hash);
    if (!is_hex_name(name)) return true;
    std::error_code ec;
    const auto status = fs::symlink_status(blob_path(name), ec);
    if (ec || !fs::is_regular_file(status)) return true;
    const auto on_disk = fs::file_size(blob_path(name), ec);
    if (ec || on_disk == size) return true;
    log::warn(kTarget, "cas: blob d'une autre taille que celle du manifeste",
              {{"blob", blob_path(name).string()}, {"attendu", size}, {"disque", on_disk}});
    evict_blob(name);
    return false;
}

Result<void> BlobStore::ingest(std::string_view hash, const fs::path& tmp) {
    const auto name = ascii_lower(hash);
    if (!is_hex_name(name))
        return fail(error::io_other("ingest: sha non-hex rejeté (zip-slip defense-in-depth): " + std::string(hash),
                                    std::errc::invalid_argument));
    if (blob_exists(name)) {
        m_ops.remove(tmp);  // the store keeps the blob it has; a leftover duplicate only costs space
        return {};
    }
    auto digest = sha256_file_hex(tmp);
    if (!digest) return fail(error::io_other(digest.error().display()));
    if (ascii_lower(*digest) != name)
        return fail(
            error::io_other("ingest sha mismatch: expected " + name + ", got " + *digest, std::errc::bad_message));
    const auto blob = blob_path(name);
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    if (ec) return fail(io_error("create folder " + blob.parent_path().string() + ": " + describe(ec), ec));

    seal(tmp);
    std::error_code last;
    bool cross_volume = false;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        last = m_ops.rename(tmp, blob);
        if (!last) {
            mark_arrived(blob);
            note_arrived(name);
            return {};
        }
        if (!is_locked_error(last)) {
            cross_volume = true;
            break;
        }
        pause_after_locked(attempt);
    }
    if (!cross_volume) {
        log::warn(kTarget, "cas: ingest impossible, fichier verrouille par un autre programme",
                  {{"error", describe(last)}, {"tmp", tmp.string()}});
        return fail(io_error("fichier verrouille par un autre programme : " + tmp.string() +
                                 " (jeu encore ouvert, ou antivirus qui le tient) [" + describe(last) + "]",
                             last));
    }
    log::warn(kTarget, "cas: ingest rename cross-device — fallback COPIE (I/O doublé)",
              {{"error", describe(last)}, {"tmp", tmp.string()}, {"dest", blob.string()}});
    const fs::path staging = blob.parent_path() / (name + std::string(staging::kIngestInfix) + uuid_v4());
    const auto copied = m_ops.copy_new(tmp, staging);
    m_ops.remove(tmp);
    if (copied) {
        m_ops.remove(staging);
        return fail(io_error("copy " + tmp.string() + " -> " + staging.string() + ": " + describe(copied), copied));
    }
    seal(staging);
    if (const auto renamed = m_ops.rename(staging, blob)) {
        m_ops.remove(staging);
        return fail(io_error("rename " + staging.string() + ": " + describe(renamed), renamed));
    }
    mark_arrived(blob);
    note_arrived(name);
    return {};
}

StagingClaim::Key::Key(std::string_view text) : m_size(text.size()) {
    if (text.size() <= kInline) text.copy(m_inline.data(), text.size());
    else m_longer = std::string(text);
}

namespace {
// In shards by hash: every file of an install takes and releases a claim,
// on two dozen threads at once. A shard holds the few claims in flight in
// a short list that keeps its room: a claim allocates nothing, and the
// shards sit on cache lines of their own.
struct alignas(64) ClaimTable {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StagingClaim::Key> held;
    std::size_t waiting = 0;  // threads waiting in acquire, under `mutex`
    auto find(std::string_view hash) {
        return std::find_if(held.begin(), held.end(), [&](const StagingClaim::Key& k) { return k.view() == hash; });
    }
};
ClaimTable& claims(std::string_view hash) {
    static std::array<ClaimTable, 16> tables;
    return tables[std::hash<std::string_view>{}(hash) % tables.size()];
}
}  // namespace

std::optional<StagingClaim> StagingClaim::acquire(std::string_view hash, std::stop_token stop) {
    auto& table = claims(hash);
    std::unique_lock lock(table.mutex);
    // Polled rather than woken by the stop token: a cancel waits at most this long.
    while (table.find(hash) != table.held.end()) {
        if (stop.stop_requested()) return std::nullopt;
        ++table.waiting;
        table.cv.wait_for(lock, std::chrono::milliseconds(100));
        --table.waiting;
    }
    table.held.emplace_back(hash);
    return StagingClaim(Key(hash));
}

StagingClaim::~StagingClaim() {
    if (!m_held) return;
    auto& table = claims(m_key.view());
    bool waited = false;
    {
        std::lock_guard lock(table.mutex);
        if (const auto found = table.find(m_key.view()); found != table.held.end()) {
            if (found + 1 != table.held.end()) *found = std::move(table.held.back());
            table.held.pop_back();
        }
        waited = table.waiting > 0;
    }
    if (waited) table.cv.notify_all();
}

Result<void> BlobStore::link(std::string_view hash, const fs::path& dest, bool* hard_linked) {
    if (hard_linked) *hard_linked = false;
    const auto linked = [hard_linked]() -> Result<void> {
        if (hard_linked) *hard_linked = true;
        return {};
    };
    // The common case of an install: a blob's name in lower case already, a
    // new destination, the system's own file operations. One call, with no
    // path of the blob built and split into its names for it.
    std::error_code first;
    if (&m_ops == &m_system_ops && is_blob_name(hash)) {
        if (::link(store::blob_path_text(m_root, hash).c_str(), dest.c_str()) == 0) return linked();
        first.assign(errno, std::generic_category());
    }
    const auto name = ascii_lower(hash);
    if (!is_hex_name(name))
        return fail(error::io_other("link: sha non-hex rejeté (zip-slip defense-in-depth): " + name,
                                    std::errc::invalid_argument));
    const auto blob = blob_path(name);
    // A new destination, the common case of an install, is linked at once:
    // no look beforehand at the blob, the folder or the destination, no
    // comparison, and no removal that would lock its folder for nothing. A
    // failure says which is missing; only a destination found there is
    // compared with the blob, and replaced when it is another file.
    const auto make_folder = [&]() -> Result<void> {
        if (!dest.has_parent_path()) return {};
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return fail(io_error("create folder " + dest.parent_path().string() + ": " + describe(ec), ec));
        return {};
    };
    bool replace = false;
    bool looked = false;
    std::error_code last;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (const auto removed = replace ? m_ops.remove(dest) : std::error_code{}; is_locked_error(removed)) {
            last = removed;
            pause_after_locked(attempt);
            continue;
        }
        last = first ? std::exchange(first, {}) : m_ops.hard_link(blob, dest);
        if (!last) return linked();
        if (!looked && last == std::errc::no_such_file_or_directory && dest.has_parent_path()) {
            // Most often the first file of a new folder: the folder is made
            // with one call and the link tried again, without looking at
            // the blob or the folder's parents first (which cost the first
            // file of each folder three more calls).
            std::error_code ec;
            const bool made = fs::create_directory(dest.parent_path(), ec);
            if (!ec) {
                last = m_ops.hard_link(blob, dest);
                if (!last) return linked();
                // The blob is what is missing: the folder goes again (when
                // still empty), as when the blob is looked for first.
                if (made) fs::remove(dest.parent_path(), ec);
            }
        }
        if (!looked && last != std::errc::file_exists) {
            looked = true;
            if (!blob_exists(name))
                return fail(error::io_other("blob absent du store: " + name, std::errc::no_such_file_or_directory));
            if (last == std::errc::no_such_file_or_directory) {
                TRY(make_folder());
                last = m_ops.hard_link(blob, dest);
                if (!last) return linked();
            }
        }
        if (!replace && last == std::errc::file_exists) {
            if (same_file(blob, dest)) return linked();
            replace = true;
            if (const auto removed = m_ops.remove(dest); is_locked_error(removed)) {
                last = removed;
                pause_after_locked(attempt);
                continue;
            }
            last = m_ops.hard_link(blob, dest);
            if (!last) return linked();
        }
        replace = true;
        // EPERM from link() means this file system has no hard links, not a lock.
        const bool no_links = last == std::errc::operation_not_permitted;
        if (!no_links && (is_locked_error(last) || last == std::errc::file_exists)) {
            pause_after_locked(attempt);
            continue;
        }
        break;
    }
    log::warn(kTarget, "cas: hardlink échoué — fallback COPIE (sans dédup, taille pleine sur disque)",
              {{"error", describe(last)}, {"src", blob.string()}, {"dest", dest.string()}});

    // Copy beside `dest` and rename over it: writing into `dest` itself could
    // change another blob when `dest` is still a hard link to it.
    TRY(make_folder());
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const fs::path staging =
            dest.parent_path() / (dest.filename().string() + std::string(staging::kLinkCopyInfix) + uuid_v4());
        auto failed = m_ops.copy_new(blob, staging);
        if (!failed) failed = m_ops.rename(staging, dest);
        if (!failed) return {};
        m_ops.remove(staging);
        if (!is_locked_error(failed))
            return fail(io_error("copy " + blob.string() + " -> " + dest.string() + ": " + describe(failed), failed));
        last = failed;
        pause_after_locked(attempt);
    }
    if (auto digest = sha256_file_hex(dest); digest && ascii_lower(*digest) == name) {
        log::info(kTarget, "cas: dest verrouillée mais déjà au bon sha — rien à faire, install poursuivi",
                  {{"dest", dest.string()}});
        return {};
    }
    return fail(io_error("impossible d'écrire " + dest.string() +
                             " : le fichier est verrouillé par un autre processus (jeu ou navigateur intégré encore "
                             "ouvert ?). Ferme le jeu puis relance l'installation. Cause: " +
                             describe(last),
                         last));
}

Result<void> BlobStore::ensure_from_store(std::string_view hash, const fs::path& dest) {
    const auto name = ascii_lower(hash);
    if (blob_exists(name)) return link(name, dest);
    const auto missing = [&] {
        return error::io_other("ni blob store ni fichier local valide pour " + name,
                               std::errc::no_such_file_or_directory);
    };
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) return fail(missing());
    auto digest = sha256_file_hex(dest);
    if (!digest) return fail(error::io_other(digest.error().display()));
    if (ascii_lower(*digest) != name) return fail(missing());

    fs::path adoption = dest;
    adoption.replace_extension(staging::kAdoptionExtension);
    m_ops.remove(adoption);  // a leftover of an interrupted adoption
    if (const auto copied = m_ops.copy_new(dest, adoption))
        return fail(io_error("copy " + dest.string() + " -> " + adoption.string() + ": " + describe(copied), copied));
    if (auto ingested = ingest(name, adoption); !ingested) {
        m_ops.remove(adoption);
        return ingested;
    }
    return link(name, dest);
}

}  // namespace tolvan::store
