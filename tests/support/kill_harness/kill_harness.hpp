#pragma once

// kill -9 in tests: an operation runs in a child process (tolvan-kill-child)
// that SIGKILLs itself at the Nth passage of a named kill point
// (core/kill_point.hpp), exactly as a crash or a power cut would stop it: no
// destructor, no flush, no clean-up. The test then runs the operation again
// in its own process and checks what the disk holds.
//
//   const auto run = kill_harness::run_child("install", {"--root", dir, ...},
//                                            kill_harness::KillAt{"pack.chunk", "", 3}, dir / "child.log");
//   ASSERT_TRUE(run.killed) << run.output;   // the point was reached and the child died there
//
// A new operation is a function `int (const std::vector<std::string>& args)`
// added to the child's table (kill_child_main.cpp); its arguments are its own.
// The wait for the child is bounded by its progress, not by the clock: the
// child reports every kill point it passes, and one that passes none for
// `bound` is killed and reported as timed out. A child merely slowed by a
// loaded machine keeps going.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::kill_harness {

// Where the child stops: the `hit`th passage (from 1) of `point` whose
// subject is `subject` (any subject when empty).
struct KillAt {
    std::string point;
    std::string subject;
    unsigned hit = 1;
};

struct ChildRun {
    bool killed = false;     // ended by SIGKILL at the kill point
    bool timed_out = false;  // still running at the bound (then killed)
    int exit_code = -1;      // when it exited on its own: 0 is success
    std::string output;      // what it wrote on stdout and stderr
};

// Runs `operation` in the child, its output into `log_file`; `bound` is the
// longest silence between two kill points passed.
ChildRun run_child(std::string_view operation, const std::vector<std::string>& args, const std::optional<KillAt>& kill,
                   const std::filesystem::path& log_file, std::chrono::seconds bound = std::chrono::seconds(60));

// The environment variable run_child() names the kill point in.
inline constexpr const char* kKillEnvironment = "TOLVAN_KILL_AT";
// The child's descriptor of the pipe it reports its progress on.
inline constexpr int kProgressFd = 3;

// In the child: arms the kill point observer from the environment that
// run_child() sets. Without it, nothing is armed.
void arm_from_environment();

// "point", "point@subject" and "#hit" as run_child() passes them.
std::string encode(const KillAt& kill);
std::optional<KillAt> decode(std::string_view text);

}  // namespace tolvan::kill_harness
