// The move's journal (".tolvan-relocation.json" in the target) on any bytes,
// read back by every road that reads it: the resume, the start-up's end of an
// interrupted purge, the cancel, the status and the preflight. "@FROM@" and
// "@TO@" in the input stand for this scratch move's two folders, so a journal
// of this very move is easy to reach. Whatever the journal says, nothing
// outside the two folders changes, and no file of the source goes without a
// copy holding its bytes in the target.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "content_root/content_root.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "fuzz/quick_io.hpp"
#include "fuzz/scratch.hpp"

namespace {

using namespace tolvan;
using namespace tolvan::content_root;
namespace fs = std::filesystem;

const std::map<std::string, std::string> kSource = {
    {"games/vellmoor/stable/options.txt", "fov:90\n"},
    {"games/vellmoor/stable/saves/w/r.0.0.mca", std::string(300, 'r')},
    {"store/blobs/ab/abcdef", "blob"},
};

void check_after(const fuzz::Scratch& s) {
    FUZZ_CHECK(fuzz::read(s.outside) == "outside", "a file beside the two folders changed");
    FUZZ_CHECK(fuzz::read(s.root / "games" / "vellmoor" / "stable" / "options.txt") == "climbed",
               "a file a \"..\" path names changed");
    for (const auto& [rel, bytes] : kSource) {
        const auto source = fuzz::read(s.root / "src" / rel);
        if (source) {
            FUZZ_CHECK(*source == bytes, "a source file changed");
            continue;
        }
        FUZZ_CHECK(fuzz::read(s.root / "dst" / rel) == bytes, "a source file went without its copy");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch s("move-journal");
    s.reset();
    const fs::path from = s.root / "src";
    const fs::path to = s.root / "dst";
    const fs::path app_data = s.root / "data";
    for (const auto& [rel, bytes] : kSource) fuzz::write(from / rel, bytes);
    fuzz::write(s.root / "games" / "vellmoor" / "stable" / "options.txt", "climbed");
    fuzz::write(app_data / "content-root-pending.json", "{\"schema\":1,\"to\":\"" + to.string() + "\"}");
    std::string text = fuzz::substitute(std::string_view(reinterpret_cast<const char*>(data), size),
                                        {{"@FROM@", from.string()}, {"@TO@", to.string()}});
    // Copies of what the journal may call verified, some of them damaged.
    int n = 0;
    for (const auto& [rel, bytes] : kSource) fuzz::write(to / rel, n++ % 2 ? bytes : bytes + "!");
    fuzz::write(to / std::string(kJournalName), text);

    fuzz::QuickIo io;
    (void)load_journal(to, from);
    (void)journal_source(to);
    (void)status_reply(app_data, from, false);
    (void)preflight_reply(app_data, from, to.string(), {});
    check_after(s);
    (void)finish_interrupted_purge(app_data, to, io);
    check_after(s);
    fuzz::write(app_data / "content-root-pending.json", "{\"schema\":1,\"to\":\"" + to.string() + "\"}");
    fuzz::write(to / std::string(kJournalName), text);
    (void)cancel(app_data, from, io);
    check_after(s);
    fuzz::write(to / std::string(kJournalName), text);
    (void)run_blocking(from, to, {}, {}, io);
    check_after(s);
    return 0;
}
