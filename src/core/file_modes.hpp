#pragma once

// Setting a file's Unix mode on whatever disk the player chose. FAT, exFAT
// and NTFS keep no Unix modes: their drivers answer chmod with ENOSYS
// (fusefat), EOPNOTSUPP or EPERM (the kernel's FAT driver), and a file there
// is written all the same. There the mode is not kept, which is no failure;
// everywhere else a refused chmod is one.

#include <sys/types.h>

namespace tolvan {

// Sets the mode of the file open as `fd`. Answers 0 when set, or when the
// file system keeps no modes; otherwise the errno of the refusal.
[[nodiscard]] int set_mode_where_kept(int fd, mode_t mode);
// The same for the file `path` names (links followed).
[[nodiscard]] int set_mode_where_kept(const char* path, mode_t mode);

// Whether `error`, chmod's answer for a file on the file system of `fd`,
// says that this file system keeps no Unix modes.
[[nodiscard]] bool keeps_no_modes(int fd, int error);

}  // namespace tolvan
