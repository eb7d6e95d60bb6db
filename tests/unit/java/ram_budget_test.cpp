#include "runtime/java/ram_budget.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::runtime::java {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;

using R = RamClampReason;

TEST(RamBudget, ReservesAQuarterWithinBounds) {
    struct Case {
        const char* name;
        std::uint64_t total_bytes;
        std::uint64_t reserve_mb;
        std::uint32_t max_allowed_mb;
    };
    const Case cases[] = {
        {"8 GiB", 8192 * MiB, 2048, 6144},
        {"16 GiB", 16384 * MiB, 4096, 12288},
        {"32 GiB, reserve capped", 32768 * MiB, 6144, 26624},
        {"4 GiB, reserve floor", 4096 * MiB, 2048, 2048},
        {"2 GiB, maximum floor", 2048 * MiB, 2048, 1024},
        {"1 GiB, maximum floor", 1024 * MiB, 2048, 1024},
        {"just under the quarter threshold", 8594128895ull, 2048, 6147},
        {"quarter threshold", 8594128896ull, 2049, 6147},
        {"odd bytes round down", 8192 * MiB + MiB - 1, 2048, 6144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = budget_from_bytes(c.total_bytes);
        ASSERT_TRUE(b.total_mb.has_value());
        EXPECT_EQ(*b.total_mb, c.total_bytes >> 20);
        EXPECT_EQ(b.reserve_mb, c.reserve_mb);
        EXPECT_EQ(b.max_allowed_mb, c.max_allowed_mb);
        EXPECT_EQ(b.min_allowed_mb, 512u);
    }
}

TEST(RamBudget, UnmeasuredMachineAnswersTheFallback) {
    const auto b = budget_from_bytes(0);
    EXPECT_FALSE(b.total_mb.has_value());
    EXPECT_EQ(b.reserve_mb, 0u);
    EXPECT_EQ(b.min_allowed_mb, 512u);
    EXPECT_EQ(b.max_allowed_mb, 8192u);
    EXPECT_EQ(ram_budget_json(b).dump(), R"({"totalMb":null,"reserveMb":0,"minAllowedMb":512,"maxAllowedMb":8192})");
}

TEST(RamBudget, HugeMachineCapsTheMaximumAtU32) {
    const auto b = budget_from_bytes(~0ull);
    EXPECT_EQ(b.reserve_mb, 6144u);
    EXPECT_EQ(b.max_allowed_mb, 4294967295u);
}

TEST(RamClamp, Table) {
    struct Case {
        const char* name;
        std::uint64_t machine_mb;  // 0: unmeasured
        std::uint32_t min, max;
        std::uint32_t applied_min, applied_max;
        std::vector<R> reasons;
    };
    const Case cases[] = {
        {"fits", 16384, 2048, 4096, 2048, 4096, {}},
        {"both below floor, once", 16384, 256, 512, 512, 1024, {R::BelowFloor}},
        {"only minimum below floor", 16384, 100, 2048, 512, 2048, {R::BelowFloor}},
        {"inverted", 16384, 6000, 4000, 4000, 4000, {R::InvertedRange}},
        {"machine ceiling on maximum", 8192, 2048, 16384, 2048, 6144, {R::MachineCeiling}},
        {"ceiling on both, once", 4096, 3072, 4096, 2048, 2048, {R::MachineCeiling}},
        {"floor under a 1024 ceiling", 3072, 100, 100, 512, 1024, {R::BelowFloor}},
        {"ceiling leaves no inversion", 4096, 5000, 3000, 2048, 2048, {R::MachineCeiling}},
        {"unmeasured applies no ceiling", 0, 2048, 16384, 2048, 16384, {}},
        {"floor then inversion", 16384, 3000, 500, 1024, 1024, {R::BelowFloor, R::InvertedRange}},
        {"all three", 4096, 3000, 500, 1024, 1024, {R::BelowFloor, R::MachineCeiling, R::InvertedRange}},
        {"floor and ceiling", 2048, 100, 8000, 512, 1024, {R::BelowFloor, R::MachineCeiling}},
        {"exactly at the ceiling", 8192, 6144, 6144, 6144, 6144, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = budget_from_bytes(c.machine_mb * MiB);
        const auto clamp = clamp_request(c.min, c.max, budget);
        EXPECT_EQ(clamp.applied_min_mb, c.applied_min);
        EXPECT_EQ(clamp.applied_max_mb, c.applied_max);
        EXPECT_EQ(clamp.reasons, c.reasons);
        EXPECT_EQ(clamp.requested_min_mb, c.min);
        EXPECT_EQ(clamp.requested_max_mb, c.max);
        EXPECT_EQ(clamp.budget, budget);
    }
}

TEST(RamClamp, FormatsSizesInFrench) {
    struct Case {
        std::uint64_t mb;
        const char* text;
    };
    const Case cases[] = {
        {0, "taille inconnue"}, {1024, "1 Go"},   {4096, "4 Go"},   {512, "512 Mo"},  {1023, "1023 Mo"}, {1, "1 Mo"},
        {1025, "1.0 Go"},       {1536, "1.5 Go"}, {6000, "5.9 Go"}, {26624, "26 Go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mb);
        EXPECT_EQ(format_mb(c.mb), c.text);
    }
}

TEST(RamClamp, NoticeSentencesInTheirOrder) {
    const auto none = clamp_request(2048, 4096, budget_from_bytes(16384 * MiB));
    EXPECT_FALSE(clamp_notice(none).has_value());

    const auto ceiling = clamp_request(2048, 16384, budget_from_bytes(8192 * MiB));
    EXPECT_EQ(clamp_notice(ceiling).value(),
              "Mémoire allouée au jeu ramenée à 6 Go : cette machine a 8 Go, et le reste doit rester au système et au "
              "jeu hors-tas. Demandé : 16 Go au maximum.");

    const auto floor_and_inverted = clamp_request(3000, 500, budget_from_bytes(16384 * MiB));
    EXPECT_EQ(clamp_notice(floor_and_inverted).value(),
              "Le minimum demandé (2.9 Go) dépassait le maximum : il a été ramené à 1 Go, sinon la machine Java "
              "refuse de démarrer. La mémoire demandée était sous le plancher jouable : portée à 1 Go au minimum et "
              "1 Go au maximum.");
    EXPECT_EQ(reason_names(floor_and_inverted.reasons), (std::vector<std::string>{"below_floor", "inverted_range"}));
}

class CountingMemory final : public platform::Memory {
public:
    explicit CountingMemory(std::uint64_t bytes) : m_bytes(bytes) {}
    std::uint64_t total_physical_bytes() override {
        ++calls;
        return m_bytes;
    }
    std::atomic<int> calls{0};

private:
    std::uint64_t m_bytes;
};

TEST(MachineBudget, MeasuresOnceForConcurrentCallers) {
    auto memory = std::make_shared<CountingMemory>(16384 * MiB);
    MachineBudget machine(memory);
    std::vector<std::jthread> threads;
    for (int k = 0; k < 8; ++k) threads.emplace_back([&] { EXPECT_EQ(machine.budget().max_allowed_mb, 12288u); });
    threads.clear();
    EXPECT_EQ(memory->calls.load(), 1);
    EXPECT_EQ(system_ram_budget(machine).dump(),
              R"({"totalMb":16384,"reserveMb":4096,"minAllowedMb":512,"maxAllowedMb":12288})");
}

TEST(MachineBudget, ThisMachineIsMeasured) {
    MachineBudget machine(platform::make_system_memory());
    const auto json = system_ram_budget(machine);
    ASSERT_TRUE(json["totalMb"].is_number_unsigned());
    EXPECT_GT(json["totalMb"].get<std::uint64_t>(), 0u);
    EXPECT_GE(json["maxAllowedMb"].get<std::uint64_t>(), 1024u);
}

}  // namespace
}  // namespace tolvan::runtime::java
