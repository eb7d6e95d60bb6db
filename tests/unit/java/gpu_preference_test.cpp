#include "runtime/java/gpu_preference.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fake_adoptium/archive_builder.hpp"
#include "platform/gpu_preference.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::java {
namespace {

class CapturedLog final : public log::Sink {
public:
    void write(const log::Record& r) override {
        std::lock_guard lock(m_mutex);
        lines.push_back(std::string(log::level_name(r.level)) + " " + log::message_with_fields(r.message, r.fields));
    }
    bool has(std::string_view needle) {
        std::lock_guard lock(m_mutex);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_mutex;
};

// An in-memory store whose operations can be made to fail.
class FakeStore final : public platform::GpuPreferenceStore {
public:
    Result<std::vector<std::string>> names() override {
        if (fail_enumerate) return fail(error::io_other("enumerate refused"));
        std::vector<std::string> out;
        for (const auto& [k, v] : values) out.push_back(k);
        return out;
    }
    Result<std::optional<std::string>> read(std::string_view name) override {
        if (fail_open) return fail(error::io("open store", EACCES));
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Result<void> write(std::string_view name, std::string_view value) override {
        if (fail_write) return fail(error::io("write store", ENOSPC));
        values[std::string(name)] = std::string(value);
        return {};
    }
    Result<void> remove(std::string_view name) override {
        if (fail_remove) return fail(error::io_other("remove refused"));
        if (!values.erase(std::string(name))) return fail(error::not_found("no value"));
        return {};
    }
    std::map<std::string, std::string> values;
    bool fail_enumerate = false, fail_open = false, fail_write = false, fail_remove = false;
};

class GpuPreferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "jvms" / "temurin-17-x64" / "bin");
        java = dir / "jvms" / "temurin-17-x64" / "bin" / "java";
        fake::write_file(java, "#!/bin/sh\n");
        log::add_sink(captured);
    }
    void TearDown() override { log::remove_sink(captured); }
    std::string canon(const fs::path& p) { return canonical_path_string(p); }
    testing::TempDir temp;
    fs::path dir = temp.path();
    fs::path java;
    std::shared_ptr<CapturedLog> captured = std::make_shared<CapturedLog>();
};

TEST_F(GpuPreferenceTest, SetsHighPerformanceOnceAndKeepsAnExistingChoice) {
    FakeStore store;
    prefer_high_performance(store, java, dir);
    EXPECT_EQ(store.values.at(canon(java)), "GpuPreference=2;");
    EXPECT_TRUE(captured->has("INFO gpu preference: hautes performances posee pour ce javaw java="));

    // The player chose power saving: left untouched.
    store.values[canon(java)] = "GpuPreference=1;";
    prefer_high_performance(store, java, dir);
    EXPECT_EQ(store.values.at(canon(java)), "GpuPreference=1;");
}

TEST_F(GpuPreferenceTest, PurgesOnlyDeadEntriesUnderThePool) {
    FakeStore store;
    const std::string root = canon(dir / "jvms");
    store.values = {
        {root + "/temurin-8-x64/bin/java", "GpuPreference=2;"},  // runtime deleted
        {canon(java), "GpuPreference=2;"},                       // still there
        {root + "-old/zulu/bin/java", "GpuPreference=2;"},       // sibling folder extending "jvms": a prefix
        {"/usr/lib/jvm/missing/bin/java", "GpuPreference=2;"},   // outside the pool
    };
    EXPECT_EQ(purge_dead_pool_entries(store, dir / "jvms"), 2u);
    EXPECT_EQ(store.values.size(), 2u);
    EXPECT_TRUE(store.values.contains(canon(java)));
    EXPECT_TRUE(store.values.contains("/usr/lib/jvm/missing/bin/java"));

    store.values[root + "/gone/bin/java"] = "GpuPreference=2;";
    prefer_high_performance(store, java, dir);
    EXPECT_TRUE(captured->has("INFO gpu preference: entrees mortes du pool JVM retirees du registre retirees=1"));
    // Without the data folder there is no clean-up.
    store.values[root + "/gone/bin/java"] = "GpuPreference=2;";
    prefer_high_performance(store, java, std::nullopt);
    EXPECT_TRUE(store.values.contains(root + "/gone/bin/java"));
}

TEST_F(GpuPreferenceTest, FailuresAreLoggedAndNeverThrowOrBlock) {
    struct Case {
        const char* name;
        void (*arm)(FakeStore&);
        const char* reason;
    };
    const Case cases[] = {
        {"store cannot be opened", [](FakeStore& s) { s.fail_open = true; }, "open store"},
        {"write refused", [](FakeStore& s) { s.fail_write = true; }, "write store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store;
        store.fail_enumerate = true;  // the clean-up quietly does nothing
        store.fail_remove = true;
        c.arm(store);
        captured->lines.clear();
        prefer_high_performance(store, java, dir);
        EXPECT_TRUE(captured->has("WARN gpu preference: registre refuse (non bloquant, le jeu demarre) raison="));
        EXPECT_TRUE(captured->has(c.reason));
    }
    FakeStore store;
    captured->lines.clear();
    prefer_high_performance(store, fs::path(), dir);
    EXPECT_TRUE(captured->has("raison=chemin vide"));
}

TEST_F(GpuPreferenceTest, MissingExecutableIsNamedWithoutResolution) {
    FakeStore store;
    const fs::path missing = dir / "jvms" / "nowhere" / ".." / "x" / "bin" / "java";
    prefer_high_performance(store, missing, std::nullopt);
    EXPECT_TRUE(store.values.contains(missing.string()));
}

TEST_F(GpuPreferenceTest, FileStoreRoundTripsAndSurvivesReopening) {
    {
        auto store = platform::make_gpu_preference_store(dir);
        ASSERT_TRUE(store->names().value().empty());  // no file yet
        prefer_high_performance(*store, java, dir);
        ASSERT_TRUE(store->write(canon(dir / "jvms" / "dead" / "bin" / "java"), "GpuPreference=2;"));
    }
    EXPECT_TRUE(fs::exists(dir / "gpu-preferences.json"));
    auto store = platform::make_gpu_preference_store(dir);
    EXPECT_EQ(store->names().value().size(), 2u);
    EXPECT_EQ(purge_dead_pool_entries(*store, dir / "jvms"), 1u);
    EXPECT_EQ(store->read(canon(java)).value(), std::optional<std::string>("GpuPreference=2;"));
    EXPECT_FALSE(store->remove("/not/there").has_value());

    // A damaged file is a failure of the store, not of the launch.
    fake::write_file(dir / "gpu-preferences.json", "{not json");
    EXPECT_FALSE(store->names().has_value());
    EXPECT_EQ(purge_dead_pool_entries(*store, dir / "jvms"), 0u);
    prefer_high_performance(*store, java, dir);
    EXPECT_TRUE(captured->has("WARN gpu preference: registre refuse"));
}

TEST_F(GpuPreferenceTest, FileStoreFailsWhenItsFileIsAFolder) {
    fs::create_directories(dir / "gpu-preferences.json");
    auto store = platform::make_gpu_preference_store(dir);
    EXPECT_FALSE(store->write("x", "y").has_value());
    prefer_high_performance(*store, java, dir);
    EXPECT_TRUE(captured->has("WARN gpu preference: registre refuse"));
}

}  // namespace
}  // namespace tolvan::runtime::java
