#pragma once

// The move's file operations without the flushes to the disk: the move
// harnesses run thousands of moves.

#include "content_root/relocation_io.hpp"

namespace tolvan::fuzz {

struct QuickIo final : content_root::RelocationIo {
    content_root::IoResult<void> sync(int) override { return {}; }
    content_root::IoResult<void> sync_folder(const content_root::fs::path&) override { return {}; }
};

}  // namespace tolvan::fuzz
