#pragma once

// The game installation's records and rules (see README.md): what is
// installed (the checkpoint), what belongs to the player (path rules), what
// must be removed (deletions, obsolete build files, refused files), the natives
// and the asset index, the run-folder fold, the start-up disk reclaim, and the
// per-channel install lock.

#include "runtime/install/asset_index.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/disk_reclaim.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/managed_paths.hpp"
#include "runtime/install/natives.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/install/refused_file_removal.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/install/run_folder_fold.hpp"
