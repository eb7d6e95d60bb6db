#pragma once

// The machine's physical memory, as the RAM budget measures it, and the
// program's own free memory handed back.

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

// Sets the allocator up, before the program starts its threads, so that
// what a burst of work on many threads frees can go back to the system:
// few arenas for the threads to share, and a free heap top given back
// past a fixed size, which release_free_memory cannot do for a thread's
// arena.
void limit_allocator_retention();

// Gives the memory the allocator holds free, in every thread's arena, back to
// the system. Worth its few milliseconds after a burst of work that peaked
// far above what the program keeps (an install of many files).
void release_free_memory();

// Gives the free memory back when the scope ends: declared first, it runs
// once every other local of the scope has been freed.
class ReleaseFreeMemoryAtExit {
public:
    ReleaseFreeMemoryAtExit() = default;
    ReleaseFreeMemoryAtExit(const ReleaseFreeMemoryAtExit&) = delete;
    ReleaseFreeMemoryAtExit& operator=(const ReleaseFreeMemoryAtExit&) = delete;
    ~ReleaseFreeMemoryAtExit() { release_free_memory(); }
};

}  // namespace tolvan::platform
