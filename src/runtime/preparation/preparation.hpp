#pragma once

// The road of a game install (see README.md): disk preparation, install of a
// build, per-file pass, progress, file fetch with delta, library and mod
// entries, pack seeding and install control.

#include "runtime/preparation/bounded_pass.hpp"
#include "runtime/preparation/build_entries.hpp"
#include "runtime/preparation/disk_preparation.hpp"
#include "runtime/preparation/file_fetch.hpp"
#include "runtime/preparation/install_build.hpp"
#include "runtime/preparation/install_control.hpp"
#include "runtime/preparation/install_progress.hpp"
#include "runtime/preparation/pack_seeding.hpp"
