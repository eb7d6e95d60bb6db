// The pieces of the install road that need no network: the release's pack
// and download parameters, mod signatures, install control, the bounded pass,
// pack extraction and the progress state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "fixtures/game_builds.hpp"
#include "fixtures/signing.hpp"
#include "runtime/preparation/install_progress.hpp"
#include "runtime/preparation/preparation.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::preparation {
namespace {

using namespace std::chrono_literals;

manifest::BranchLatest latest() {
    manifest::BranchLatest b;
    b.version = "1.0.0";
    b.manifest_url = "https://api/m.json";
    b.manifest_sig_url = "https://api/m.sig";
    return b;
}

TEST(PackSource, FromTheRelease) {
    struct Case {
        const char* name;
        std::optional<std::string> url, sha, format;
        bool present;
        std::string want_format;
    };
    const Case cases[] = {
        {"complete", " https://dl/p.tar.gz ", " ABCDEF ", " TAR.GZ", true, "tar.gz"},
        {"blank url", " ", "abc", "tar.gz", false, ""},
        {"blank digest", "https://dl/p", "  ", "tar.gz", false, ""},
        {"no digest", "https://dl/p", std::nullopt, "tar.gz", false, ""},
        {"no format", "https://dl/p", "abc", std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = latest();
        b.pack_url = c.url;
        b.pack_sha256 = c.sha;
        b.pack_format = c.format;
        const auto pack = pack_source_from_branch(b);
        ASSERT_EQ(pack.has_value(), c.present);
        if (!pack) continue;
        EXPECT_EQ(pack->format, c.want_format);
        EXPECT_EQ(pack->url.front(), 'h');
        EXPECT_NE(pack->sha256.find_first_of("ABCDEF "), 0u);
    }
}

TEST(DownloadParameters, DefaultsOnlyForAbsentMembers) {
    const DownloadSettings settings{"https://dl.test", "https://api.test", {}};
    auto b = latest();
    auto p = download_parameters(b, settings, "vellmoor", "stable");
    EXPECT_EQ(p.base_url, "https://dl.test/vellmoor/stable/");
    EXPECT_EQ(p.token, "");
    EXPECT_EQ(p.expires_at, "1970-01-01T00:00:00Z");
    EXPECT_EQ(p.renew_url, "https://api.test/api/v1/games/vellmoor/branches/stable/download-token");
    b.download_base_url = "";
    p = download_parameters(b, settings, "vellmoor", "stable");
    EXPECT_EQ(p.base_url, "");
}

TEST(ModSignature, FormsAndRefusals) {
    const auto& key = fixtures::mod_signing_key();
    manifest::PublicKey pk;
    pk.bytes = key.public_key();
    const std::string bytes = fixtures::seeded_bytes("a mod", 1000);
    const std::string b64 = key.sign_text(bytes).substr(8);
    struct Case {
        const char* name;
        std::string signature;
        bool valid;
    };
    std::string url_safe = b64;
    for (auto& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    const Case cases[] = {
        {"prefixed", "ed25519:" + b64, true},
        {"bare", b64, true},
        {"prefix twice", "ed25519:ed25519:" + b64, true},
        {"no padding", b64.substr(0, b64.size() - 2), false},
        {"spaces", " " + b64 + " ", false},
        {"empty", "", false},
        {"over the digest", key.sign_text(fixtures::sha256_hex(bytes)), false},
        {"other key", fixtures::SigningKey::from_label("other").sign_text(bytes), false},
        {"url-safe alphabet", url_safe == b64 ? std::string("-") : url_safe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = verify_mod_signature(bytes, c.signature, pk);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!checked) {
            EXPECT_STREQ(checked.error().kind(), "invalid_signature");
        }
    }
}

TEST(InstallControl, ReleaseRemovesOnlyTheInstallsOwnFlag) {
    InstallControl control;
    EXPECT_FALSE(control.request_cancel("vellmoor"));  // nothing registered: no effect
    auto first = control.register_install("vellmoor");
    EXPECT_FALSE(first.token().stop_requested());
    auto second = control.register_install("vellmoor");
    first.release();  // the older install ends: the newer one stays cancellable
    EXPECT_TRUE(control.is_registered("vellmoor"));
    EXPECT_TRUE(control.request_cancel("vellmoor"));
    EXPECT_TRUE(second.token().stop_requested());
    EXPECT_FALSE(first.token().stop_requested());
    second.release();
    EXPECT_FALSE(control.is_registered("vellmoor"));
    auto third = control.register_install("vellmoor");
    EXPECT_FALSE(third.token().stop_requested());  // a new install starts with an unset flag
}

// The pass of one group, by a runner of each kind: run_bounded, and the
// workers kept for the groups of a pass (given a group before, so that the
// one checked runs on threads that served another).
using Runner = std::function<Result<void>(std::size_t count, std::size_t limit, const BoundedWorkers::Task& task)>;

const struct {
    const char* name;
    Runner run;
} kRunners[] = {
    {"run_bounded", [](std::size_t count, std::size_t limit,
                       const BoundedWorkers::Task& task) { return run_bounded(count, limit, task); }},
    {"workers kept for the pass",
     [](std::size_t count, std::size_t limit, const BoundedWorkers::Task& task) {
         BoundedWorkers workers(limit);
         (void)workers.run(limit * 2, [](std::size_t) -> Result<void> { return fail(error::runtime("before")); });
         return workers.run(count, task);
     }},
};

TEST(BoundedPass, LimitEveryTaskAndFirstFailureInFinishingOrder) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        std::atomic<int> in_flight{0}, highest{0}, ran{0};
        const auto result = runner.run(100, 24, [&](std::size_t i) -> Result<void> {
            const int now = ++in_flight;
            int seen = highest.load();
            while (now > seen && !highest.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --in_flight;
            ++ran;
            if (i == 10) return fail(error::runtime("ten"));
            return {};
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), error::runtime("ten").display());
        EXPECT_EQ(ran.load(), 100);  // a failure stops nothing
        EXPECT_LE(highest.load(), 24);

        // Two failures: the one that finished first decides. The slow task ends
        // only once the third has started, which its worker takes after it has
        // recorded the fast task's failure: no timing decides the order.
        std::atomic<bool> slow_started{false}, fast_recorded{false};
        const auto two = runner.run(3, 2, [&](std::size_t i) -> Result<void> {
            if (i == 0) {
                slow_started = true;
                while (!fast_recorded) std::this_thread::yield();
                return fail(error::runtime("slow"));
            }
            if (i == 2) {
                fast_recorded = true;
                return {};
            }
            while (!slow_started) std::this_thread::yield();
            return fail(error::runtime("fast"));
        });
        ASSERT_FALSE(two);
        EXPECT_EQ(two.error().display(), error::runtime("fast").display());
    }
}

// The groups of a pass run on the threads started once: none starts a
// thread of its own, and a group that succeeds after one that failed
// succeeds.
TEST(BoundedWorkers, EveryGroupRunsOnTheThreadsStartedOnce) {
    BoundedWorkers workers(4);
    std::mutex mutex;
    std::set<pid_t> threads;
    const auto record = [&](std::size_t) -> Result<void> {
        std::lock_guard lock(mutex);
        threads.insert(::gettid());
        return {};
    };
    ASSERT_TRUE(workers.run(200, record));
    ASSERT_FALSE(workers.run(50, [](std::size_t) -> Result<void> { return fail(error::runtime("one group")); }));
    ASSERT_TRUE(workers.run(200, record));
    ASSERT_TRUE(workers.run(0, record));
    EXPECT_LE(threads.size(), 4u);
    EXPECT_FALSE(threads.contains(::gettid()));
}

// Many short groups in a row: each runs every entry of its own once, and
// no thread late to leave one group runs an entry of the next with the
// task of the last.
TEST(BoundedWorkers, ShortGroupsInARowNeverMix) {
    BoundedWorkers workers(8);
    std::atomic<int> current{-1}, strays{0};
    for (int group = 0; group < 2000; ++group) {
        const std::size_t count = static_cast<std::size_t>(group % 13);
        std::vector<std::atomic<int>> runs(count);
        current = group;
        const auto done = workers.run(count, [&, group](std::size_t i) -> Result<void> {
            if (current.load() != group || i >= runs.size()) ++strays;
            else ++runs[i];
            return {};
        });
        ASSERT_TRUE(done);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "group " << group << " entry " << i;
    }
    EXPECT_EQ(strays.load(), 0);
}

class PackExtraction : public ::testing::Test {
protected:
    Result<runtime::preparation::PackExtraction> extract(const std::string& archive_bytes, const PackPlan& plan) {
        const auto archive = dir / "stable.pack.tar.gz";
        std::ofstream(archive, std::ios::binary) << archive_bytes;
        fs::create_directories(channel);
        return extract_pack(PackJob{archive, channel, plan, {}, progress, 1000});
    }
    // Every file below the channel folder, relative.
    std::set<std::string> files_on_disk() const {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(channel))
            if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), channel).generic_string());
        return out;
    }
    testing::TempDir dir;
    fs::path channel = dir / "games" / "vellmoor" / "stable";
    SystemClock clock;
    InstallProgressState progress{clock, [](const InstallProgress&) {}, 1000};
};

TEST_F(PackExtraction, WritesOnlyDeclaredFilesAndSkipsStateAndMarkers) {
    const auto archive = fixtures::make_tar_gz({
        {"./client.jar", "jar"},
        {"options.txt", "player"},
        {"shaderpacks/x.zip", "shader"},
        {".tolvan-installed.json", "{}"},
        {"libs/.tolvan-x", "marker"},
        {"libs/undeclared.jar", "nope"},
        {"assets/objects/ab/abcd", "object"},
        {"assets/objects/ab/zz", "not hex"},
    });
    const auto done = extract(archive, PackPlan{.declared = {"client.jar"}, .max_total = 1000});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->files, 2u);
    EXPECT_TRUE(fs::exists(channel / "client.jar"));
    EXPECT_TRUE(fs::exists(channel / "assets/objects/ab/abcd"));
    for (const char* skipped : {"options.txt", "shaderpacks/x.zip", ".tolvan-installed.json", "libs/.tolvan-x",
                                "libs/undeclared.jar", "assets/objects/ab/zz"}) {
        SCOPED_TRACE(skipped);
        EXPECT_FALSE(fs::exists(channel / skipped));
    }
}

TEST_F(PackExtraction, HostileEntriesEndTheExtraction) {
    const auto build = fixtures::make_game_builds().v1;
    const auto plan = pack_plan(build.manifest);
    const std::pair<const char*, fixtures::HostilePack> cases[] = {
        {"symbolic link", fixtures::HostilePack::Symlink},
        {"parent step", fixtures::HostilePack::DotDot},
        {"absolute", fixtures::HostilePack::Absolute},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        const auto done = extract(fixtures::hostile_pack(build, kind), plan);
        ASSERT_FALSE(done);
        EXPECT_STREQ(done.error().kind(), "runtime") << done.error().display();
    }
    EXPECT_FALSE(fs::exists(dir / "games" / "vellmoor" / "escaped.txt"));
}

// A name that is not UTF-8 (overlong forms and surrogates included) would be
// written under bytes nothing else in the launcher reads back the same way.
TEST_F(PackExtraction, NamesThatAreNotUtf8EndTheExtraction) {
    const std::pair<const char*, const char*> cases[] = {
        {"stray byte", "mods/\xff.jar"},
        {"overlong slash",
         "mods/a\xc0\xaf"
         "b.jar"},
        {"surrogate", "mods/\xed\xa0\x80.jar"},
        {"cut sequence", "mods/\xe2\x82.jar"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        const auto done = extract(fixtures::make_tar_gz({{path, "x"}, {"client.jar", "jar"}}),
                                  PackPlan{.declared = {"client.jar"}, .max_total = 1000});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), error::runtime("pack: chemin d'entrée non-UTF8 refusé").display());
    }
}

// The pack comes with the unsigned latest record: the signed manifest's sizes
// bound each entry and the whole, and a sparse entry is refused as a type.
// The first excess ends the extraction before its bytes reach the disk.
TEST_F(PackExtraction, EntriesNeverGrowPastTheManifestsSizes) {
    const auto build = fixtures::make_game_builds().v1;
    const auto plan = pack_plan(build.manifest);
    EXPECT_EQ(plan.max_total, build.manifest.size_total);
    EXPECT_EQ(plan.declared_size.at("client.jar"), *build.manifest.client_jar->size);
    struct Case {
        const char* name;
        fixtures::HostilePack kind;
        std::string refusal;
    };
    const Case cases[] = {
        {"a sparse entry", fixtures::HostilePack::Sparse, "pack: type d'entrée refusé (sparse) pour client.jar"},
        {"past its declared size", fixtures::HostilePack::Oversized,
         "pack: entrée plus grande que déclarée pour client.jar"},
        {"past the build's total", fixtures::HostilePack::OverTotal,
         "pack: archive plus grande que la taille totale du manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(channel);
        const auto pack = fixtures::hostile_pack(build, c.kind);
        const auto done = extract(pack, plan);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), error::runtime(c.refusal).display());
        // No entry was written: the hostile one comes first, its temporary is gone.
        EXPECT_EQ(files_on_disk(), std::set<std::string>{});
    }
    EXPECT_LT(fixtures::hostile_pack(build, fixtures::HostilePack::Sparse).size(), build.manifest.size_total)
        << "the sparse pack is small";
    // Without any size in the manifest nothing unbounded is written.
    auto bare = build.manifest;
    bare.size_total = 0;
    bare.client_jar->size.reset();
    bare.libraries.clear();
    EXPECT_EQ(pack_plan(bare).max_total, 0u);
    fs::remove_all(channel);
    const auto nothing = extract(fixtures::make_tar_gz({{"client.jar", "jar"}}), pack_plan(bare));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().display(),
              error::runtime("pack: archive plus grande que la taille totale du manifest").display());
}

TEST_F(PackExtraction, SeedsMustMatchTheManifestAndForeignNativesStayOut) {
    const auto build = fixtures::make_game_builds().v1;
    const auto plan = pack_plan(build.manifest, runtime::install::HostPlatform{"linux", "x64"});
    EXPECT_FALSE(plan.declared.contains("libs/natives-windows.jar"));
    EXPECT_TRUE(plan.declared.contains("libs/natives-linux.jar"));
    ASSERT_TRUE(plan.seed_sha256.contains("config/defaults.cfg"));

    const std::string seed = "config/defaults.cfg";
    struct Case {
        const char* name;
        std::string seed_bytes;
        bool seed_written;
    };
    const Case cases[] = {
        {"seed as the manifest says", build.files.at(seed), true},
        {"seed of other bytes", "volume=99\n", false},
        {"seed cut short", build.files.at(seed).substr(0, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(channel);
        const auto done = extract(fixtures::make_tar_gz({{"client.jar", "jar"},
                                                         {seed, c.seed_bytes},
                                                         {"libs/natives-windows.jar", "foreign"},
                                                         {"config/game.cfg", "difficulty=hard\n"}}),
                                  plan);
        ASSERT_TRUE(done) << done.error().display();
        std::set<std::string> want{"client.jar", "config/game.cfg"};
        if (c.seed_written) want.insert(seed);
        // Nothing else: no foreign natives, no dropped seed, no temporary.
        EXPECT_EQ(files_on_disk(), want);
        EXPECT_EQ(done->files, want.size());
    }
}

TEST_F(PackExtraction, ACutArchiveLeavesNoCutFileInPlace) {
    // The second entry's data ends early: the first stays whole, the second
    // never appears at its path, and no temporary is left.
    const std::string big = fixtures::seeded_bytes("big entry", 300000);
    auto archive = fixtures::make_tar_gz({{"client.jar", "jar"}, {"libs/core.jar", big}});
    archive.resize(archive.size() * 2 / 3);
    const auto done = extract(archive, PackPlan{.declared = {"client.jar", "libs/core.jar"}, .max_total = 1'000'000});
    ASSERT_FALSE(done);
    EXPECT_EQ(files_on_disk(), std::set<std::string>{"client.jar"});
}

TEST_F(PackExtraction, UsableOnlyForTarGzIntoAnEmptyFolder) {
    PackSource pack{std::nullopt, "https://dl/p", "ab", "tar.gz"};
    fs::create_directories(channel);
    std::ofstream(channel / ".tolvan-migrated-v2") << "1";
    EXPECT_TRUE(pack_usable(pack, channel));  // markers do not count
    pack.format = "zip";
    EXPECT_FALSE(pack_usable(pack, channel));
    pack.format = "TAR.GZ";
    fs::create_directories(channel / "saves");
    EXPECT_FALSE(pack_usable(pack, channel));
    EXPECT_EQ(pack_archive_path(channel), dir / "games" / "vellmoor" / "stable.pack.tar.gz");
}

TEST(InstallProgress, CurrentNeverDecreasesAndPayloadCarriesTheGame) {
    std::mutex mutex;
    std::vector<InstallProgress> seen;
    SystemClock clock;
    InstallProgressState state(
        clock,
        [&](const InstallProgress& p) {
            std::lock_guard lock(mutex);
            seen.push_back(p);
        },
        0);
    EXPECT_EQ(state.total(), 1u);
    state.add_total(999);
    state.note_file(std::string("a.jar"));
    download::progress_tick(state.bytes(), "a.jar", 500);
    state.file_done("a.jar", 600);
    state.emit_retry(2, 3);
    state.note_file(std::string("b.jar"));
    state.emit_done();
    std::uint64_t highest = 0;
    for (const auto& p : seen) {
        EXPECT_GE(p.current, highest) << p.stage;
        highest = p.current;
    }
    EXPECT_EQ(seen.back().stage, "done");
    EXPECT_EQ(seen.back().current, 1000u);
    const auto payload = progress_payload(seen.back(), "vellmoor", "stable");
    EXPECT_EQ(
        payload.dump(),
        R"({"stage":"done","current":1000,"total":1000,"current_file":null,"tenant":"vellmoor","channel":"stable"})");
    const auto retry = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return p.stage == "retrying"; });
    ASSERT_NE(retry, seen.end());
    EXPECT_EQ(progress_payload(*retry, "t", "c")["retry_max"], 3);
}

TEST(InstallProgressReports, NeverPassTheirTotal) {
    std::vector<InstallProgress> seen;
    SystemClock clock;
    InstallProgressState state(
        clock, [&](const InstallProgress& p) { seen.push_back(p); }, 100);
    state.file_done("a.jar", 150);  // more than the total announced
    state.emit_verifying("a.jar");
    state.emit_extracting(std::string("natives"));
    state.add_total(100);
    state.file_done("b.jar", 20);
    ASSERT_FALSE(seen.empty());
    std::uint64_t highest = 0;
    for (const auto& p : seen) {
        SCOPED_TRACE(p.stage);
        EXPECT_LE(p.current, p.total);
        EXPECT_GE(p.current, highest);
        highest = p.current;
    }
}

// A file's task holds its bytes in flight and hands them to its ticks and to
// its end: the end takes exactly that file's bytes out of the sum, while
// another file's stay counted until its own end.
TEST(InstallProgress, AFileEndTakesItsOwnBytesInFlightOut) {
    std::vector<InstallProgress> seen;
    ManualClock clock;
    InstallProgressState state(
        clock, [&](const InstallProgress& p) { seen.push_back(p); }, 10'000);
    download::FileInFlight a("libs/a.jar");
    download::FileInFlight b("libs/b.jar");
    auto tick_a = state.ticker(a);
    auto tick_b = state.ticker(b);
    auto observe = state.activity_observer();
    observe("libs/b.jar", true);
    tick_a(400);
    tick_b(300);
    state.file_done(a, 1000);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().current, 1300u) << "a's 1000 done and b's 300 in flight";
    EXPECT_EQ(seen.back().current_file, "libs/a.jar");
    clock.advance(100ms);
    tick_b(800);
    EXPECT_EQ(seen.back().stage, "downloading");
    EXPECT_EQ(seen.back().current_file, "libs/b.jar");
    EXPECT_EQ(seen.back().current, 1800u);
    observe("libs/b.jar", false);
    state.file_done(b, 800);
    state.note_file(std::string("libs/c.jar"));
    download::FileInFlight c("libs/c.jar");
    auto tick_c = state.ticker(c);
    clock.advance(100ms);
    tick_c(50);
    EXPECT_EQ(seen.back().current, 1850u) << "nothing of a or b left in flight";
    EXPECT_EQ(seen.back().stage, "verifying");
}

// Small files of a first install start and end every few milliseconds while
// others download: the byte ticks still come every 100 ms, so the page sees
// the download and its speed, not a verification.
TEST(InstallProgress, FileStartsAndEndsLeaveTheByteTicksTheirCadence) {
    std::vector<InstallProgress> seen;
    ManualClock clock;
    InstallProgressState state(
        clock, [&](const InstallProgress& p) { seen.push_back(p); }, 1'000'000);
    auto observe = state.activity_observer();
    observe("big.jar", true);
    auto tick = state.ticker("big.jar");
    for (int ms = 1; ms <= 1000; ++ms) {
        clock.advance(1ms);
        tick(static_cast<std::uint64_t>(ms) * 100);
        if (ms % 5 == 0) {
            const auto name = "small/" + std::to_string(ms) + ".txt";
            state.note_file(name);
            state.file_done(name, 10);
        }
    }
    const auto downloading =
        std::count_if(seen.begin(), seen.end(), [](const auto& p) { return p.stage == "downloading"; });
    EXPECT_GE(downloading, 9) << "one byte tick per 100 ms over one second";
    EXPECT_LE(downloading, 10);
}

}  // namespace
}  // namespace tolvan::runtime::preparation
