#pragma once

// Fields of /proc/<pid>/status, a process's private memory and its
// descendants, and the peak of this process's resident memory measured over
// one stretch of work.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

// A field of /proc/<pid>/status as text, leading blanks removed ("Name:");
// empty when the process or the field is gone.
inline std::string status_text(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) {
            auto value = line.substr(field.size());
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return {};
}

// Resident, proportional (shared pages split among their users) and private
// (unique to the process: Private_Clean + Private_Dirty) sizes in KiB, from
// smaps_rollup; zeros when the process is gone.
struct ProcessMemory {
    long rss = 0, pss = 0, uss = 0;
    ProcessMemory& operator+=(const ProcessMemory& o) {
        rss += o.rss;
        pss += o.pss;
        uss += o.uss;
        return *this;
    }
};

inline ProcessMemory process_memory(pid_t pid) {
    ProcessMemory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const long kb = std::atol(line.c_str() + colon + 1);
        if (key == "Rss") m.rss = kb;
        else if (key == "Pss") m.pss = kb;
        else if (key == "Private_Clean" || key == "Private_Dirty") m.uss += kb;
    }
    if (m.rss == 0) m.rss = status_kib(pid, "VmRSS:");
    return m;
}

inline long private_kib(pid_t pid) { return process_memory(pid).uss; }

// Every descendant of `root` with its name (web, network and other helper
// processes).
inline std::map<pid_t, std::string> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid > 0) parent[pid] = static_cast<pid_t>(status_kib(pid, "PPid:"));
        }
        ::closedir(proc);
    }
    std::map<pid_t, std::string> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if ((ppid == root || out.contains(ppid)) && !out.contains(pid)) {
                out[pid] = status_text(pid, "Name:");
                grew = true;
            }
    }
    return out;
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
