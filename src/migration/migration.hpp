#pragma once

// Migrations of older on-disk layouts: the one-time consolidation of
// per-version game folders into the persistent channel slot, and the moves
// that never lose a copy, shared with the install's run-folder fold.

#include "migration/file_moves.hpp"
#include "migration/layout_consolidation.hpp"
