// The pending-move record ("content-root-pending.json" in the data folder)
// and the root record ("content-root.json") on any bytes: the status, the
// start-up's end of an interrupted purge and the cancel read them. "@FROM@",
// "@TO@" and "@DATA@" stand for the scratch move's folders; the target holds
// a journal of this move with copies. With the first byte's high bit set the
// bytes are the root record instead, beside a pending record of this move.
// Whatever the records say, the source keeps every file, and nothing outside
// the target changes.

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
    {"store/blobs/ab/abcdef", "blob"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch s("pending-move");
    s.reset();
    const fs::path from = s.root / "src";
    const fs::path to = s.root / "dst";
    const fs::path app_data = s.root / "data";
    for (const auto& [rel, bytes] : kSource) {
        fuzz::write(from / rel, bytes);
        fuzz::write(to / rel, bytes);
        fuzz::write(s.root / rel, bytes);  // what a "to" of the scratch root would name
    }
    fuzz::QuickIo io;
    Journal journal = new_journal(from, to);
    for (const auto& [rel, bytes] : kSource) journal.verified.insert(rel);
    (void)save_journal(journal, to, io);

    const bool root_record = size > 0 && (data[0] & 0x80) != 0;
    const std::string text =
        fuzz::substitute(std::string_view(reinterpret_cast<const char*>(data), size).substr(root_record ? 1 : 0),
                         {{"@FROM@", from.string()}, {"@TO@", to.string()}, {"@DATA@", app_data.string()}});
    if (root_record) {
        fuzz::write(app_data / "content-root.json", text);
        fuzz::write(app_data / "content-root-pending.json", "{\"schema\":1,\"to\":\"" + to.string() + "\"}");
    } else {
        fuzz::write(app_data / "content-root-pending.json", text);
    }

    (void)read_pending_target(app_data);
    (void)read_root_record(app_data);
    (void)status_reply(app_data, from, false);
    (void)finish_interrupted_purge(app_data, from, io);
    (void)cancel(app_data, from, io);
    FUZZ_CHECK(fuzz::read(s.outside) == "outside", "a file beside the folders changed");
    for (const auto& [rel, bytes] : kSource) {
        FUZZ_CHECK(fuzz::read(from / rel) == bytes, "a source file changed or went");
        FUZZ_CHECK(fuzz::read(s.root / rel) == bytes, "a file outside the target went");
    }
    return 0;
}
