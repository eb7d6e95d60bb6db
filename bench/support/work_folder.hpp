#pragma once

// A folder of the run's own under the temporary folder, for what a bench
// writes (gigabytes, for the install), removed when the program ends however
// it ends: a return from main or an exit on a failed pass. A folder left by
// each failed run filled the disk of a shared machine.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvan::bench {

inline std::filesystem::path work_folder(const std::string& name) {
    // Destroyed at exit, after main's own objects (the hosts serving from the
    // folder) on a return.
    static struct Removal {
        std::vector<std::filesystem::path> folders;
        ~Removal() {
            std::error_code ec;
            for (const auto& folder : folders) std::filesystem::remove_all(folder, ec);
        }
    } removal;
    std::string path = (std::filesystem::temp_directory_path() / ("tolvan-bench-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    removal.folders.emplace_back(path);
    return path;
}

}  // namespace tolvan::bench
