#include "platform/memory.hpp"

#include <limits>

#include <malloc.h>
#include <sys/sysinfo.h>

namespace tolvan::platform {
namespace {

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

void release_free_memory() { malloc_trim(0); }

}  // namespace tolvan::platform
