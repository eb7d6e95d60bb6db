#pragma once

// Fields of /proc/<pid>/status, and the peak of this process's resident
// memory measured over one stretch of work.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tolvan::bench {

// A field counted in kB ("VmRSS:", "VmHWM:") or a number ("PPid:"); 0 when
// the process or the field is gone.
inline long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// How far this process's resident memory rose above where it stood when
// constructed: the kernel's peak (VmHWM) is reset to the current size, so
// what came before (fixtures held in memory) is not counted.
class PeakMemory {
public:
    PeakMemory() {
        if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";
        m_start_kib = status_kib(::getpid(), "VmRSS:");
    }
    long rise_kib() const { return status_kib(::getpid(), "VmHWM:") - m_start_kib; }

private:
    long m_start_kib = 0;
};

}  // namespace tolvan::bench
