#pragma once

// The machine's physical memory, as the RAM budget measures it.

#include <cstdint>
#include <memory>

namespace tolvan::platform {

class Memory {
public:
    virtual ~Memory() = default;
    // Total physical memory in bytes; 0 when the system does not tell.
    virtual std::uint64_t total_physical_bytes() = 0;
};

// Reads sysinfo(2).
std::unique_ptr<Memory> make_system_memory();

}  // namespace tolvan::platform
