/*
 * Keeps named text values in one JSON file under the given directory. No copy stays in memory:
 * each operation loads the whole file, and write and remove save the whole map back. One mutex
 * covers the load and the save together, so two threads sharing a store cannot lose each other's
 * changes; it does not hold off other processes.
 */
#include "platform/gpu_preference.hpp"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"

namespace tolvan::platform {
namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string, std::less<>>;

// Nothing on Linux consults these values: the store exists so the launch keeps
// one behaviour on every platform, and so a player's own entry is respected.
class FileGpuPreferenceStore final : public GpuPreferenceStore {
public:
    explicit FileGpuPreferenceStore(fs::path dir) : m_dir(std::move(dir)), m_file(m_dir / "gpu-preferences.json") {}

    Result<std::vector<std::string>> names() override {
        std::lock_guard lock(m_mutex);
        auto values = TRY(load());
        std::vector<std::string> out;
        // Names come out sorted, as the map orders its keys.
        for (const auto& [name, value] : values) out.push_back(name);
        return out;
    }

    Result<std::optional<std::string>> read(std::string_view name) override {
        std::lock_guard lock(m_mutex);
        auto values = TRY(load());
        auto it = values.find(name);
        if (it == values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }

    Result<void> write(std::string_view name, std::string_view value) override {
        std::lock_guard lock(m_mutex);
        // A file that exists but cannot be read or parsed fails the write here, before anything is
        // replaced.
        auto values = TRY(load());
        values[std::string(name)] = std::string(value);
        return save(values);
    }

    Result<void> remove(std::string_view name) override {
        std::lock_guard lock(m_mutex);
        auto values = TRY(load());
        auto it = values.find(name);
        // Removing an absent name is an error and leaves the file as it was, whereas read answers
        // an absent name with an empty optional.
        if (it == values.end()) return fail(error::not_found("gpu preference: no value " + std::string(name)));
        values.erase(it);
        return save(values);
    }

private:
    Result<Values> load() const {
        std::error_code ec;
        // A missing file is an empty store, so the first write needs no setup. A failed check is
        // reported instead, or the next save could replace entries that were merely out of reach.
        if (!fs::exists(m_file, ec)) {
            if (ec) return fail(error::io("stat " + m_file.string(), ec));
            return Values{};
        }
        const auto text = TRY(read_whole_file(m_file, kMaxRecordBytes, Links::Refuse));
        auto doc = TRY(json::parse(text));
        if (!doc.is_object()) return fail(json::invalid_type(doc, "a map"));
        Values values;
        for (const auto& m : doc.members) {
            // A value of another type is kept as an empty text: its presence is what counts.
            values[m.key] = m.value.is_string() ? m.value.text : std::string();
        }
        return values;
    }

    Result<void> save(const Values& values) const {
        std::error_code ec;
        // The directory may not exist before the first save; one that already exists is no error.
        fs::create_directories(m_dir, ec);
        if (ec) return fail(error::io("create " + m_dir.string(), ec));
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        for (const auto& [name, value] : values) doc[name] = value;
        const std::string text = json::write(doc, 2);
        return write_file_atomically(m_file, text, FileAccess::OwnerOnly, Durability::Content);
    }

    // Must stay declared before m_file: members are initialised in this order, and m_file is built
    // from m_dir because the constructor's argument has been moved from by then.
    fs::path m_dir;
    fs::path m_file;
    std::mutex m_mutex;
};

}  // namespace

std::unique_ptr<GpuPreferenceStore> make_gpu_preference_store(fs::path app_data_dir) {
    return std::make_unique<FileGpuPreferenceStore>(std::move(app_data_dir));
}

}  // namespace tolvan::platform
