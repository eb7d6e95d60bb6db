#pragma once

// The entries of an open folder, read with getdents64 into a buffer of the
// reader's own. opendir() looks the folder up once more (a stat), and
// fdopendir() also reads and sets the descriptor's flags (two fcntl): an
// install lists hundreds of folders, and those three calls were most of
// what each listing of a small folder cost beside the reads themselves.
// The buffer, larger than the C library's, also lists a folder of
// thousands of files in fewer reads, and it is kept from one folder to the
// next.

#include <cstddef>
#include <memory>
#include <string_view>

namespace tolvan {

class FolderEntries {
public:
    struct Entry {
        std::string_view name;
        const char* c_name = nullptr;  // `name`, ended by a NUL
        unsigned char type = 0;        // DT_REG, DT_DIR, ...; DT_UNKNOWN where the file system gives none
    };

    FolderEntries();
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;
    ~FolderEntries();

    // Reads the folder open as `fd` from its start, which this reader then
    // owns and closes (a negative one lists nothing). The folder read
    // before is closed.
    void open(int fd);
    // Opens `name` relative to the folder `dir` (AT_FDCWD for a path) as a
    // folder, following no link in its last place when `no_follow`; false
    // when it cannot be opened (errno tells why).
    bool open_at(int dir, const char* name, bool no_follow);
    int fd() const { return m_fd; }
    // The next entry other than "." and "..", or none at the end of the
    // folder or on a read error (then error() is the OS error).
    [[nodiscard]] bool next(Entry& entry);
    int error() const { return m_error; }
    void close();

private:
    // Twice the C library's, and below the size its allocator maps apart.
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_filled = 0;
    std::size_t m_at = 0;
    int m_fd = -1;
    int m_error = 0;
    bool m_ended = true;
};

}  // namespace tolvan
