#pragma once

// A SecretBox is one small named file of secret data, `secrets/<name>.enc` in
// the application data folder, sealed with ChaCha20-Poly1305 (12-byte nonce,
// ciphertext, 16-byte tag; no header). Its 32-byte key lives in the desktop's
// Secret Service (service "app.tolvan.launcher", account
// "secret_box_<name>_v1"); where no service keeps it, in the key file
// `secrets/secret_box_<name>_v1.dpapikey` (mode 0600 in a 0700 folder): a
// desktop with no store that answers, or a store that refused the key. A key
// found in the file moves into a store that answers, and the file is removed
// once the store holds it. A store on the bus that has not answered yet
// (its first keyring being created) is treated as a locked one: a key made
// then is held in memory and stored once it answers.
//
// Opening finds or creates the key under a process lock and an flock on
// `secrets/secret_box.lock` (polled up to 10 s), with fixed re-read schedules
// for a store that is briefly empty. A store that holds the key locked, or
// does not answer in time where the key was kept, makes no new key: the box
// opens waiting for it (nothing unseals, sealing fails, the file is kept)
// until `take_key` reads it there. Losing the key only loses the sealed
// contents: unsealing then answers nothing. Opening blocks; seal and unseal
// may be called from any thread. Writers of one box are serialised across
// threads and processes; a reader sees the old or the new content.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sealed_box.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/keystore.hpp"

namespace tolvan::auth {

inline constexpr std::string_view kSecretBoxLogTarget = "tolvan::secret_box";
inline constexpr std::string_view kKeyStoreService = "app.tolvan.launcher";

// Pauses (ms) before each extra read of the key store.
inline const std::vector<std::chrono::milliseconds> kScheduleMarkerAbsent{std::chrono::milliseconds(50)};
inline const std::vector<std::chrono::milliseconds> kScheduleMarkerPresent{
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1200)};
inline const std::vector<std::chrono::milliseconds> kScheduleAfterWrite{
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400)};

class SecretBox final : public SealedBox {
public:
    SecretBox(std::filesystem::path path, const std::array<unsigned char, 32>& key, Clock& clock);
    // Why a box waits for its key.
    enum class Wait { Locked, Unanswered };
    // A box whose key the store holds locked, or did not answer for
    // (account "secret_box_<name>_v1").
    SecretBox(std::filesystem::path path, std::string account, Clock& clock, Wait wait = Wait::Locked);
    ~SecretBox() override;
    SecretBox(const SecretBox&) = delete;
    SecretBox& operator=(const SecretBox&) = delete;

    // Fails with Internal for a name outside [A-Za-z0-9_-]+, Io when the
    // secrets folder cannot be made, or the key cannot be kept anywhere.
    [[nodiscard]] static Result<std::shared_ptr<SecretBox>> open(const std::filesystem::path& app_data_dir,
                                                                 std::string_view name, platform::KeyStore& keystore,
                                                                 Clock& clock);

    // Replaces the box's content (temp file, flush, rename). A box waiting
    // for its key writes nothing and fails with `keystore_locked` or
    // `keystore_unanswered` (see `waits_for_keyring`).
    [[nodiscard]] Result<void> seal(std::string_view bytes) override;
    // The content; none when the file is absent, too short or does not
    // decrypt (logged). Fails only when the file exists but cannot be read.
    [[nodiscard]] Result<std::optional<std::string>> unseal() override;
    // Deletes the box file; an absent file is no failure.
    [[nodiscard]] Result<void> remove() override;
    // Writes, flushes and deletes a probe file beside the box file.
    [[nodiscard]] Result<void> check_writable() override;

    const std::filesystem::path& path() const { return m_path; }

    // Whether the key is still held by a locked store, or one that does not
    // answer; and which of the two the last look found.
    bool waiting_for_key() const;
    Wait waiting_reason() const;
    // One read of the store (no prompt) for a waiting box: true once the box
    // has its key, false while the store is still locked or does not answer.
    // Fails when the store answers an error or no longer holds the key.
    // A box waiting to store the key it made (`waits_to_store_key`) stores it
    // once the store answers, or adopts the one the store holds then; when
    // the store refuses it or is gone, the key goes to the key file and the
    // box has it.
    [[nodiscard]] Result<bool> take_key(platform::KeyStore& keystore);
    const std::string& account() const { return m_account; }

    // The store did not answer in time where nothing was kept yet (its first
    // keyring being created): the box made a key and holds it in memory
    // until the store takes it. Sealing fails meanwhile, as for a locked store.
    bool waits_to_store_key() const;
    // The box has its key, and it lives in the key file only; and whether it
    // may still move into the store (not refused, store not gone).
    bool key_in_file() const;
    bool moving_key() const;
    // Puts a key that lives in the key file only into the store, and removes
    // the file once the store gives the key back. True once done (or nothing
    // to move); false while the store is locked or does not answer. Fails
    // when the store refuses it or cannot be reached; the key then stays in
    // the file for the rest of the process.
    [[nodiscard]] Result<bool> move_key_to_keyring(platform::KeyStore& keystore);

private:
    std::optional<std::array<unsigned char, 32>> key() const;
    [[nodiscard]] Result<bool> store_pending_key(platform::KeyStore& keystore);
    [[nodiscard]] Result<bool> adopt_key(const std::string& text);

    std::filesystem::path m_path;
    std::string m_account;
    mutable std::mutex m_key_mutex;
    std::optional<std::array<unsigned char, 32>> m_key;
    std::optional<std::array<unsigned char, 32>> m_pending;
    bool m_in_file = false;
    bool m_move_given_up = false;
    Wait m_wait = Wait::Locked;
    Clock& m_clock;
};

// Whether a seal failed only because the box waits for the key store's key
// (locked, or not answering): it may succeed once the key is taken.
bool waits_for_keyring(const LauncherError& error);

[[nodiscard]] Result<void> validate_name(std::string_view name);
// Deletes a box file; an absent file is no failure.
[[nodiscard]] Result<void> remove_box_file(const std::filesystem::path& path);
// "secret_box_<name>_v1".
std::string box_account(std::string_view name);
std::filesystem::path key_file_path(const std::filesystem::path& folder, std::string_view account);
// The key file: none when absent; fails when unreadable or not 32 bytes.
[[nodiscard]] Result<std::optional<std::array<unsigned char, 32>>> read_key_file(const std::filesystem::path& folder,
                                                                                 std::string_view account);
[[nodiscard]] Result<void> write_key_file(const std::filesystem::path& folder, std::string_view account,
                                          const std::array<unsigned char, 32>& key);

}  // namespace tolvan::auth
