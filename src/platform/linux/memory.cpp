#include "platform/memory.hpp"

#include <limits>

#include <malloc.h>
#include <sys/sysinfo.h>

namespace tolvan::platform {
namespace {

constexpr int kArenaMax = 4;
constexpr int kThresholdBytes = 512 * 1024;

class SystemMemory final : public Memory {
public:
    std::uint64_t total_physical_bytes() override {
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return 0;
        const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        const std::uint64_t pages = info.totalram;
        // totalram is counted in mem_unit blocks; an overflow would mean a
        // nonsensical answer, which reads as "not measurable".
        if (pages > std::numeric_limits<std::uint64_t>::max() / unit) return 0;
        return pages * unit;
    }
};

}  // namespace

std::unique_ptr<Memory> make_system_memory() { return std::make_unique<SystemMemory>(); }

void limit_allocator_retention() {
    // glibc raises its trim threshold (up to 64 MiB) each time a large
    // block is freed, and a thread's arena gives back the free top of its
    // heap only past that threshold: malloc_trim trims the main arena's top
    // alone. After an install of 50,000 files two dozen download arenas
    // kept 1 to 2 MiB each. Fixing the trim threshold fixes the size from
    // which blocks are mapped on their own too; at its default (128 KiB)
    // every larger buffer of a file was mapped and unmapped, which cost
    // the install more processor time; both at 512 KiB cost none we could
    // measure.
    mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
    // Each arena keeps its top and its scattered pages; the download
    // threads share a few instead of having one each. The price is their
    // waits on the arenas' locks: four times the futex calls per file of
    // an install, and 3 to 4 % of its processor time where a loaded machine
    // could tell at all. Without the cap the launcher settled 3 to 4 MiB
    // higher after a 50,000-file install.
    mallopt(M_ARENA_MAX, kArenaMax);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace tolvan::platform
