// Writes its arguments, one a line, to the file whose path is the content of
// <this program>.record (read through /proc/self/exe, so a copy started
// through a symbolic link finds the one beside its real file). The record is
// written under a temporary name and renamed: a test that waits for it to
// appear never reads half of it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return 2;
    std::ifstream sidecar(self.string() + ".record");
    const std::string record{std::istreambuf_iterator<char>(sidecar), std::istreambuf_iterator<char>()};
    if (record.empty()) return 2;
    const std::string temporary = record + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        out.close();
        if (!out) return 3;
    }
    return std::rename(temporary.c_str(), record.c_str()) == 0 ? 0 : 3;
}
