#pragma once

// Migrations of older on-disk layouts: the one-time consolidation of
// per-version game folders into the persistent channel slot, the moves that
// never lose a copy, shared with the install's run-folder fold, and the
// import of the former launcher's data.

#include "migration/file_moves.hpp"
#include "migration/layout_consolidation.hpp"
#include "migration/legacy_import.hpp"
