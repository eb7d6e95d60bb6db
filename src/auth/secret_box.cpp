#include "auth/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <sodium.h>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_lock.hpp"

namespace tolvan::auth {
namespace {

namespace fs = std::filesystem;
using Key = std::array<unsigned char, 32>;
constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr auto kLockTimeout = std::chrono::milliseconds(10'000);

// Serialises key look-ups in this process; the flock below does the same
// across processes until it is given up.
std::mutex g_keyring_mutex;
std::atomic<bool> g_file_lock_given_up{false};

fs::path with_extension(const fs::path& path, std::string_view extension) {
    fs::path out = path;
    out.replace_extension(std::string(extension));
    return out;
}

// The whole file, never through a symbolic link; none when absent.
Result<std::optional<std::string>> read_file(const fs::path& path) {
    auto bytes = read_whole_file(path, kMaxRecordBytes, Links::Refuse);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (const auto* io = bytes.error().as<errors::Io>(); io && io->failure.kind == std::errc::no_such_file_or_directory)
        return std::optional<std::string>();
    return fail(std::move(bytes.error()));
}

std::string encode_key(const Key& key) {
    std::string out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<Key> decode_key(std::string_view text) {
    unsigned char buf[64];
    std::size_t len = 0;
    if (sodium_base642bin(buf, sizeof buf, text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return fail(error::internal("secret_box key b64: invalid base64"));
    if (len != 32) {
        sodium_memzero(buf, sizeof buf);
        return fail(error::internal("secret_box key length: expected 32, got " + std::to_string(len)));
    }
    Key key;
    std::copy(buf, buf + 32, key.begin());
    sodium_memzero(buf, sizeof buf);
    return key;
}

// Whether `key` opens the box file: nothing to tell when there is no file.
enum class Opens { Yes, No, NoBox };
Opens opens_box(const fs::path& box, const Key& key) {
    auto bytes = read_file(box);
    if (!bytes || !*bytes) return Opens::NoBox;
    if ((*bytes)->size() < kNonce + kTag) return Opens::No;
    const auto* data = reinterpret_cast<const unsigned char*>((*bytes)->data());
    std::string plain((*bytes)->size() - kNonce - kTag, '\0');
    unsigned long long len = 0;
    const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len,
                                                              nullptr, data + kNonce, (*bytes)->size() - kNonce,
                                                              nullptr, 0, data, key.data()) == 0;
    sodium_memzero(plain.data(), plain.size());
    return ok ? Opens::Yes : Opens::No;
}

void write_key_marker(const fs::path& marker) {
    std::error_code ec;
    if (fs::symlink_status(marker, ec).type() != fs::file_type::not_found) return;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn(kSecretBoxLogTarget, "marque de clé non posée",
                  {{"error", error::io("create", errno).display()}, {"path", marker.string()}});
        return;
    }
    ::close(fd);
}

// One immediate read, then one after each pause while nothing is found.
Result<std::optional<std::string>> reread_keystore(platform::KeyStore& store, const std::string& account,
                                                   const std::vector<std::chrono::milliseconds>& schedule,
                                                   Clock& clock) {
    auto first = TRY(store.get(kKeyStoreService, account));
    if (first) return first;
    for (const auto pause : schedule) {
        clock.sleep_for(pause);
        auto again = TRY(store.get(kKeyStoreService, account));
        if (again) {
            log::warn(kSecretBoxLogTarget, "clé lue absente puis retrouvée : absence transitoire du trousseau",
                      {{"account", account}});
            return again;
        }
    }
    return std::optional<std::string>();
}

// The process lock, plus the flock while it has not been given up.
struct KeyringLock {
    std::unique_lock<std::mutex> process;
    std::optional<platform::FileLock> file;
};

KeyringLock lock_keyring(const fs::path& folder, Clock& clock) {
    KeyringLock lock{std::unique_lock(g_keyring_mutex), std::nullopt};
    if (g_file_lock_given_up.load()) return lock;
    auto taken = platform::FileLock::lock(folder / "secret_box.lock", clock, kLockTimeout);
    if (!taken) {
        const auto* io = taken.error().as<errors::Io>();
        const int code = io && io->failure.os_error ? *io->failure.os_error : 0;
        const bool give_up = code == EACCES || code == EPERM || code == EBADF;
        if (give_up) g_file_lock_given_up.store(true);
        log::warn(kSecretBoxLogTarget, "verrou nommé du trousseau indisponible, verrou de processus seul",
                  {{"error", taken.error().display()}, {"abandonne_pour_le_processus", give_up}});
        return lock;
    }
    if (!*taken) {
        g_file_lock_given_up.store(true);
        log::warn(
            kSecretBoxLogTarget,
            "verrou nommé du trousseau non obtenu, abandonné pour le reste du processus : verrou de processus seul",
            {{"attente", "timeout"}});
        return lock;
    }
    lock.file = std::move(*taken);
    return lock;
}

// What an opening found: the key, or why the box waits for it.
struct Found {
    std::optional<Key> key;
    // A key made by this opening and held in memory until the store, which
    // did not answer in time, takes it.
    std::optional<Key> pending;
    // The key lives in the key file only; `move_given_up`: the store refused
    // it or cannot be reached, so this process leaves it there.
    bool in_file = false;
    bool move_given_up = false;
    // Why the box waits (no key, or a pending one).
    std::optional<LauncherError> wait;
};

Found keyring_key(const Key& key) { return Found{.key = key}; }
Found file_key(const Key& key, bool move_given_up = false) {
    return Found{.key = key, .in_file = true, .move_given_up = move_given_up};
}

// The store holds this box's key locked, or did not answer where the key was
// kept: no second key is made and nothing is sealed with another one; the box
// waits for the key. A key file left from a time the store refused writes
// still serves when it opens the box (or there is no box yet): the box was
// sealed with it.
Found key_while_locked(const fs::path& folder, const fs::path& box, const std::string& account,
                       const LauncherError& cause) {
    auto from_file = read_key_file(folder, account);
    if (from_file && *from_file && opens_box(box, **from_file) != Opens::No) {
        log::debug(kSecretBoxLogTarget, "clé lue depuis le fichier de clé (service de secrets verrouillé)",
                   {{"account", account}});
        return file_key(**from_file);
    }
    if (platform::is_keystore_unanswered(cause))
        log::warn(
            kSecretBoxLogTarget,
            "clé gardée par le service de secrets, qui ne répond pas : le contenu scellé est conservé, il sera lu "
            "dès qu'il répondra",
            {{"account", account}, {"event", "secret_box.trousseau_sans_reponse"}, {"cause", cause.display()}});
    else
        log::warn(kSecretBoxLogTarget,
                  "clé gardée par le service de secrets, verrouillé : le contenu scellé est conservé, il sera lu une "
                  "fois le trousseau déverrouillé",
                  {{"account", account}, {"event", "secret_box.trousseau_verrouille"}, {"cause", cause.display()}});
    return Found{.wait = cause};
}

// The store is on the bus but has not answered in time (its first keyring
// being created, a prompt open) and nothing says it holds a key for this box:
// the key made here is held in memory and stored once the store answers
// (`take_key`); until then nothing is sealed, as with a locked store. The key
// file stays the road of a desktop with no store that answers at all.
Found pending_key(const Key& fresh, const std::string& account, const LauncherError& cause) {
    log::warn(kSecretBoxLogTarget,
              "service de secrets sans réponse (son invite est peut-être ouverte) : clé neuve gardée en mémoire, "
              "posée dans le service dès qu'il répondra",
              {{"account", account}, {"event", "secret_box.cle_en_attente"}, {"cause", cause.display()}});
    return Found{.pending = fresh, .wait = cause};
}

// A failure that says the store may answer later (locked, or not answering).
Result<bool> later_or_fail(LauncherError error) {
    if (waits_for_keyring(error)) return false;
    return fail(std::move(error));
}

// Puts the key file's key into the store and, once the store gives it back,
// removes the file. True once moved; false while the store is locked or does
// not answer; fails when the store refuses or cannot be reached.
Result<bool> move_into_store(platform::KeyStore& store, const fs::path& folder, const std::string& account,
                             const Key& key) {
    const std::string text = encode_key(key);
    auto held = store.get(kKeyStoreService, account);
    if (!held) return later_or_fail(std::move(held.error()));
    // The store may hold another key for the box, which opens nothing the
    // file's key does not: the file's replaces it.
    if (!*held || **held != text) {
        if (auto written = store.set(kKeyStoreService, account, text); !written)
            return later_or_fail(std::move(written.error()));
        held = store.get(kKeyStoreService, account);
        if (!held) return later_or_fail(std::move(held.error()));
        if (!*held || **held != text) return false;
    }
    // Only once the store holds the key may the file go.
    TRY(remove_box_file(key_file_path(folder, account)));
    log::info(kSecretBoxLogTarget, "clé du fichier de clé posée dans le service de secrets : fichier de clé supprimé",
              {{"account", account}});
    return true;
}

// An opening whose store answered: a key found in the key file moves into it.
Found settle(Found found, platform::KeyStore& store, const fs::path& folder, const std::string& account) {
    if (!found.in_file || found.move_given_up) return found;
    auto moved = move_into_store(store, folder, account, *found.key);
    if (moved && *moved) found.in_file = false;
    if (!moved) {
        found.move_given_up = true;
        log::warn(kSecretBoxLogTarget, "le service de secrets ne prend pas la clé : elle reste dans le fichier de clé",
                  {{"account", account}, {"error", moved.error().display()}});
    }
    return found;
}

Result<Found> find_or_create_key(const fs::path& folder, const fs::path& marker, const fs::path& box,
                                 const std::string& account, platform::KeyStore& store, Clock& clock) {
    std::error_code ec;
    const bool marker_present = fs::symlink_status(marker, ec).type() != fs::file_type::not_found;
    const auto& schedule = marker_present ? kScheduleMarkerPresent : kScheduleMarkerAbsent;

    // The store holds the key locked; or it did not answer in time while the
    // marker says the key lives there: no second key is made.
    const auto store_keeps_key = [&](const LauncherError& error) {
        return platform::is_keystore_locked(error) || (marker_present && platform::is_keystore_unanswered(error));
    };
    auto stored = store.get(kKeyStoreService, account);
    if (stored && *stored) {
        auto key = TRY(decode_key(**stored));
        log::debug(kSecretBoxLogTarget, "clé lue depuis le service de secrets", {{"account", account}});
        write_key_marker(marker);
        // Data from a time the store was read as empty may hold a key file
        // too: the key that opens the box keeps the session.
        auto from_file = read_key_file(folder, account);
        if (from_file && *from_file && **from_file != key && opens_box(box, key) == Opens::No &&
            opens_box(box, **from_file) == Opens::Yes) {
            log::warn(kSecretBoxLogTarget,
                      "deux clés pour la même boîte : celle du fichier de clé ouvre le contenu scellé, elle est gardée",
                      {{"account", account}});
            return settle(file_key(**from_file), store, folder, account);
        }
        // A move cut short after the store took the key: the file goes now.
        if (from_file && *from_file && **from_file == key) TRY(remove_box_file(key_file_path(folder, account)));
        return keyring_key(key);
    }
    if (!stored && store_keeps_key(stored.error())) return key_while_locked(folder, box, account, stored.error());
    if (!stored && !platform::is_keystore_unanswered(stored.error()))
        log::warn(kSecretBoxLogTarget, "lecture du service de secrets en erreur, bascule sur le fichier de clé",
                  {{"account", account}, {"error", stored.error().display()}});

    auto from_file = read_key_file(folder, account);
    // A key file that cannot be read, or holds no key (wrong size), may be
    // all that opens the sealed content: the opening fails and keeps it.
    if (!from_file) return fail(std::move(from_file.error()));
    if (*from_file) {
        log::debug(kSecretBoxLogTarget, "clé lue depuis le fichier de clé", {{"account", account}});
        write_key_marker(marker);
        // A store that answered (empty) takes the key now.
        if (stored) return settle(file_key(**from_file), store, folder, account);
        return file_key(**from_file, !waits_for_keyring(stored.error()));
    }

    auto reread = reread_keystore(store, account, schedule, clock);
    if (reread && *reread) {
        auto key = TRY(decode_key(**reread));
        write_key_marker(marker);
        return keyring_key(key);
    }
    if (!reread && store_keeps_key(reread.error())) return key_while_locked(folder, box, account, reread.error());

    Key fresh;
    randombytes_buf(fresh.data(), fresh.size());
    if (!reread && platform::is_keystore_unanswered(reread.error())) return pending_key(fresh, account, reread.error());
    if (!reread)
        log::warn(kSecretBoxLogTarget, "relecture du service de secrets en erreur",
                  {{"account", account}, {"error", reread.error().display()}});

    if (marker_present)
        log::error(kSecretBoxLogTarget,
                   "clé attendue introuvable (service de secrets ET fichier de clé vides), recréée : le contenu scellé "
                   "précédent est perdu",
                   {{"account", account}});

    const std::string text = encode_key(fresh);
    std::optional<LauncherError> cause;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (auto written = store.set(kKeyStoreService, account, text); !written) {
            // A write waiting on the store's prompt (a keyring being created).
            if (waits_for_keyring(written.error())) return pending_key(fresh, account, written.error());
            cause = std::move(written.error());
            break;
        }
        auto back = reread_keystore(store, account, kScheduleAfterWrite, clock);
        if (!back && platform::is_keystore_locked(back.error())) {
            sodium_memzero(fresh.data(), fresh.size());
            return key_while_locked(folder, box, account, back.error());
        }
        if (!back && platform::is_keystore_unanswered(back.error())) return pending_key(fresh, account, back.error());
        if (!back) {
            cause = std::move(back.error());
            break;
        }
        if (!*back) {
            log::warn(kSecretBoxLogTarget, "clé écrite puis introuvable : écriture perdue par le trousseau, réécrite",
                      {{"account", account}, {"tentative", attempt}});
            if (attempt == 3)
                cause = error::internal("secret_box keyring: clé écrite 3 fois puis toujours introuvable");
            continue;
        }
        auto key = TRY(decode_key(**back));
        if (**back != text)
            log::warn(kSecretBoxLogTarget,
                      "clé créée au même moment par un autre processus : adoptée, la nôtre abandonnée",
                      {{"account", account}});
        else log::info(kSecretBoxLogTarget, "clé neuve posée dans le service de secrets", {{"account", account}});
        sodium_memzero(fresh.data(), fresh.size());
        write_key_marker(marker);
        return keyring_key(key);
    }
    log::warn(kSecretBoxLogTarget, "service de secrets refuse l'écriture, repli sur le fichier de clé",
              {{"account", account},
               {"event", "secret_box.repli_fichier"},
               {"cause", cause ? cause->display() : std::string()}});
    TRY(write_key_file(folder, account, fresh));
    write_key_marker(marker);
    return file_key(fresh, true);
}

}  // namespace

bool waits_for_keyring(const LauncherError& error) {
    return platform::is_keystore_locked(error) || platform::is_keystore_unanswered(error);
}

Result<void> validate_name(std::string_view name) {
    bool ok = !name.empty();
    for (const unsigned char c : bytes_of(name)) ok = ok && (std::isalnum(c) != 0 || c == '-' || c == '_') && c < 0x80;
    if (!ok) return fail(error::internal("secret_box: invalid name '" + std::string(name) + "'"));
    return {};
}

std::string box_account(std::string_view name) { return "secret_box_" + std::string(name) + "_v1"; }

fs::path key_file_path(const fs::path& folder, std::string_view account) {
    return folder / (std::string(account) + ".dpapikey");
}

Result<std::optional<Key>> read_key_file(const fs::path& folder, std::string_view account) {
    // The key file is protected by its permissions only (0600 in a 0700
    // folder): any process of the same user can read it.
    auto bytes = TRY(read_file(key_file_path(folder, account)));
    if (!bytes) return std::optional<Key>();
    if (bytes->size() != 32) {
        const auto size = bytes->size();
        sodium_memzero(bytes->data(), bytes->size());
        return fail(error::internal("repli fichier de clé: clé de " + std::to_string(size) + " octets au lieu de 32"));
    }
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return std::optional<Key>(key);
}

Result<void> write_key_file(const fs::path& folder, std::string_view account, const Key& key) {
    TRY(create_private_dirs(folder));
    const fs::path path = key_file_path(folder, account);
    return write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                 FileAccess::OwnerOnly, Durability::ContentAndName);
}

Result<void> remove_box_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error::io("remove " + path.string(), errno));
    return {};
}

SecretBox::SecretBox(fs::path path, const Key& key, Clock& clock)
    : m_path(std::move(path)), m_key(key), m_clock(clock) {}

SecretBox::SecretBox(fs::path path, std::string account, Clock& clock, Wait wait)
    : m_path(std::move(path)), m_account(std::move(account)), m_wait(wait), m_clock(clock) {}

SecretBox::~SecretBox() {
    if (m_key) sodium_memzero(m_key->data(), m_key->size());
    if (m_pending) sodium_memzero(m_pending->data(), m_pending->size());
}

bool SecretBox::key_in_file() const {
    std::lock_guard lock(m_key_mutex);
    return m_key && m_in_file;
}

bool SecretBox::moving_key() const {
    std::lock_guard lock(m_key_mutex);
    return m_key && m_in_file && !m_move_given_up;
}

bool SecretBox::waits_to_store_key() const {
    std::lock_guard lock(m_key_mutex);
    return !m_key && m_pending;
}

Result<bool> SecretBox::move_key_to_keyring(platform::KeyStore& keystore) {
    std::optional<Key> key;
    {
        std::lock_guard lock(m_key_mutex);
        if (!m_key || !m_in_file) return true;
        if (m_move_given_up) return fail(error::runtime("secret_box: le service de secrets ne prend pas la clé"));
        key = m_key;
    }
    const fs::path folder = m_path.parent_path();
    Result<bool> moved = false;
    {
        KeyringLock lock = lock_keyring(folder, m_clock);
        moved = move_into_store(keystore, folder, m_account, *key);
    }
    sodium_memzero(key->data(), key->size());
    std::lock_guard lock(m_key_mutex);
    if (moved && *moved) m_in_file = false;
    if (!moved) m_move_given_up = true;
    return moved;
}

bool SecretBox::waiting_for_key() const {
    std::lock_guard lock(m_key_mutex);
    return !m_key;
}

SecretBox::Wait SecretBox::waiting_reason() const {
    std::lock_guard lock(m_key_mutex);
    return m_wait;
}

std::optional<Key> SecretBox::key() const {
    std::lock_guard lock(m_key_mutex);
    return m_key;
}

Result<bool> SecretBox::take_key(platform::KeyStore& keystore) {
    if (!waiting_for_key()) return true;
    if (waits_to_store_key()) return store_pending_key(keystore);
    auto stored = keystore.get(kKeyStoreService, m_account);
    if (!stored) {
        const bool locked = platform::is_keystore_locked(stored.error());
        if (!locked && !platform::is_keystore_unanswered(stored.error())) return fail(std::move(stored.error()));
        std::lock_guard lock(m_key_mutex);
        m_wait = locked ? Wait::Locked : Wait::Unanswered;
        return false;
    }
    // The store that held the key locked holds none now: the key is gone,
    // and only then may a later opening make a new one.
    if (!*stored) return fail(error::internal("secret_box keyring: clé disparue du service de secrets"));
    return adopt_key(**stored);
}

Result<bool> SecretBox::store_pending_key(platform::KeyStore& keystore) {
    const fs::path folder = m_path.parent_path();
    Key pending;
    {
        std::lock_guard lock(m_key_mutex);
        pending = *m_pending;
    }
    const std::string text = encode_key(pending);
    sodium_memzero(pending.data(), pending.size());
    // Another process may store a key for the box meanwhile.
    KeyringLock lock = lock_keyring(folder, m_clock);
    auto stored = keystore.get(kKeyStoreService, m_account);
    if (stored && !*stored) {
        // The store answers and holds no key: ours goes in now.
        auto written = keystore.set(kKeyStoreService, m_account, text);
        if (written) stored = keystore.get(kKeyStoreService, m_account);
        else stored = fail(std::move(written.error()));
    }
    if (stored && *stored) return adopt_key(**stored);
    if (stored) return false;  // written, not read back yet: looked at again later
    const bool locked = platform::is_keystore_locked(stored.error());
    if (locked || platform::is_keystore_unanswered(stored.error())) {
        std::lock_guard key_lock(m_key_mutex);
        m_wait = locked ? Wait::Locked : Wait::Unanswered;
        return false;
    }
    // The store refused the key (its prompt dismissed) or is gone: the key
    // file is the road, as for a desktop without one.
    log::warn(kSecretBoxLogTarget, "service de secrets refuse l'écriture, repli sur le fichier de clé",
              {{"account", m_account}, {"event", "secret_box.repli_fichier"}, {"cause", stored.error().display()}});
    auto key = TRY(decode_key(text));
    auto written = write_key_file(folder, m_account, key);
    sodium_memzero(key.data(), key.size());
    TRY(std::move(written));
    write_key_marker(with_extension(m_path, ".keyring"));
    std::lock_guard key_lock(m_key_mutex);
    m_key = m_pending;
    sodium_memzero(m_pending->data(), m_pending->size());
    m_pending.reset();
    m_in_file = true;
    m_move_given_up = true;
    return true;
}

Result<bool> SecretBox::adopt_key(const std::string& text) {
    auto key = TRY(decode_key(text));
    write_key_marker(with_extension(m_path, ".keyring"));
    bool was_pending = false;
    {
        std::lock_guard lock(m_key_mutex);
        m_key = key;
        was_pending = m_pending.has_value();
        if (m_pending) sodium_memzero(m_pending->data(), m_pending->size());
        m_pending.reset();
    }
    sodium_memzero(key.data(), key.size());
    if (was_pending)
        log::info(kSecretBoxLogTarget, "service de secrets revenu : clé posée et relue, la boîte peut sceller",
                  {{"account", m_account}});
    else
        log::info(kSecretBoxLogTarget, "service de secrets déverrouillé : clé lue, le contenu scellé redevient lisible",
                  {{"account", m_account}});
    return true;
}

Result<std::shared_ptr<SecretBox>> SecretBox::open(const fs::path& app_data_dir, std::string_view name,
                                                   platform::KeyStore& keystore, Clock& clock) {
    TRY(validate_name(name));
    if (sodium_init() < 0) return fail(error::internal("secret_box: libsodium init failed"));
    const fs::path folder = app_data_dir / "secrets";
    TRY(create_private_dirs(folder));
    // A folder made earlier with wider rights is narrowed.
    ::chmod(folder.c_str(), 0700);
    const fs::path path = folder / (std::string(name) + ".enc");
    const fs::path marker = with_extension(path, ".keyring");
    const std::string account = box_account(name);
    Found found;
    {
        KeyringLock lock = lock_keyring(folder, clock);
        found = TRY(find_or_create_key(folder, marker, path, account, keystore, clock));
    }
    if (!found.key) {
        auto box = std::make_shared<SecretBox>(
            path, account, clock,
            found.wait && platform::is_keystore_unanswered(*found.wait) ? Wait::Unanswered : Wait::Locked);
        if (found.pending) {
            box->m_pending = found.pending;
            sodium_memzero(found.pending->data(), found.pending->size());
        }
        return box;
    }
    auto box = std::make_shared<SecretBox>(path, *found.key, clock);
    box->m_account = account;
    box->m_in_file = found.in_file;
    box->m_move_given_up = found.move_given_up;
    sodium_memzero(found.key->data(), found.key->size());
    return box;
}

Result<void> SecretBox::seal(std::string_view bytes) {
    auto key = this->key();
    if (!key) {
        // The failure says why, so that a caller can keep the content until the key comes.
        if (waiting_reason() == Wait::Unanswered)
            return fail(platform::keystore_unanswered(
                "secret_box: clé gardée par le service de secrets, qui ne répond pas : rien n'est scellé"));
        return fail(platform::keystore_locked(
            "secret_box: clé gardée par le service de secrets verrouillé, rien n'est scellé"));
    }
    std::string out(kNonce + bytes.size() + kTag, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, kNonce);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(nonce + kNonce, &written,
                                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                  nullptr, 0, nullptr, nonce, key->data()) != 0) {
        sodium_memzero(key->data(), key->size());
        return fail(error::internal("secret_box encrypt: failed"));
    }
    sodium_memzero(key->data(), key->size());
    // Writers (threads or processes) take turns, so the last to write also read last.
    auto lock = TRY(platform::FileLock::lock(with_extension(m_path, ".enc.lock"), m_clock, kLockTimeout));
    if (!lock) return fail(error::io("lock " + m_path.string(), EWOULDBLOCK));
    return write_file_atomically(m_path, out, FileAccess::OwnerOnly, Durability::ContentAndName);
}

Result<void> SecretBox::remove() { return remove_box_file(m_path); }

Result<void> SecretBox::check_writable() {
    // A file and a byte in it, as a seal writes: a read-only mount, an
    // immutable folder and a full disk each fail here.
    const fs::path probe = with_extension(m_path, ".enc.probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(error::io("write " + probe.string(), errno));
    const bool written = ::write(fd, "", 1) == 1 && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return fail(error::io("write " + probe.string(), err));
    return {};
}

Result<std::optional<std::string>> SecretBox::unseal() {
    auto key = this->key();
    if (!key) {
        log::debug(kSecretBoxLogTarget, "boîte en attente du service de secrets verrouillé : rien de lu",
                   {{"path", m_path.string()}});
        return std::optional<std::string>();
    }
    auto bytes = TRY(read_file(m_path));
    if (!bytes) return std::optional<std::string>();
    if (bytes->size() < kNonce + kTag) {
        log::warn(kSecretBoxLogTarget, "encrypted payload too short, ignoring",
                  {{"len", bytes->size()}, {"path", m_path.string()}});
        return std::optional<std::string>();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    std::string plain(bytes->size() - kNonce - kTag, '\0');
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                  data + kNonce, bytes->size() - kNonce, nullptr, 0, data,
                                                  key->data()) != 0) {
        sodium_memzero(key->data(), key->size());
        log::warn(kSecretBoxLogTarget, "secret_box decrypt failed (key/file mismatch?), ignoring",
                  {{"error", "authentication tag mismatch"}, {"path", m_path.string()}});
        return std::optional<std::string>();
    }
    sodium_memzero(key->data(), key->size());
    plain.resize(static_cast<std::size_t>(len));
    return std::optional<std::string>(std::move(plain));
}

}  // namespace tolvan::auth
