#pragma once

// Named points on the roads that must survive a kill -9 (an install, a
// layout consolidation): the places between two disk steps where a crash or a
// power cut leaves the most interesting state behind. Tests of those roads run
// them in a child process that stops itself at the Nth passage of a named
// point, then check that the next run repairs everything.
//
// Without an observer (the program) a point costs one atomic load. The
// observer is process-wide because the points sit deep inside code that has no
// test seam to carry it; only a test's child process ever sets it.

#include <filesystem>
#include <string_view>

namespace tolvan::kill_point {

// `point` is the point's name, `subject` what it is about (a file name), or empty.
using Observer = void (*)(std::string_view point, std::string_view subject);

void set_observer(Observer observer) noexcept;
void reached(std::string_view point, std::string_view subject = {}) noexcept;
// The same about the file `path`, whose name is made only for an observer:
// the install passes several points a file, and a name costs a copy.
void reached_file(std::string_view point, const std::filesystem::path& path);

}  // namespace tolvan::kill_point
