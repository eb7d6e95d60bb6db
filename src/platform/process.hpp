#pragma once

// Child processes: starting a program with its output piped, waiting for it,
// reading process start times and killing a process group safely.
//
// The Linux implementation starts the program with posix_spawn (never through a
// shell) in a process group of its own, standard input from /dev/null, standard
// output and error on two pipes, and every other descriptor of the launcher
// closed in the child.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvan::platform {

namespace fs = std::filesystem;

// The read end of a child's output pipe. Owned by one reader at a time.
class PipeReader {
public:
    virtual ~PipeReader() = default;
    // Reads up to `buffer.size()` bytes; 0 is the end of the pipe. Blocks until
    // data, the end or an error. Fails with an Io error carrying errno.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// How a child ended: its exit code, or 128 + the signal number for a process
// killed by a signal (so 137 and 143 read as killed by the user).
struct ExitStatus {
    int code = 0;
    bool signaled = false;
};

// A started child. The pipes are taken once each (by the output forwarders);
// the process itself stays with its owner, who waits for it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The process id; 0 when the system gave none.
    virtual std::uint32_t pid() const = 0;
    // The pipe readers, each handed out once; nullptr afterwards.
    virtual std::unique_ptr<PipeReader> take_stdout() = 0;
    virtual std::unique_ptr<PipeReader> take_stderr() = 0;
    // Blocks until the process ends and reaps it. Safe to call again after the
    // end: answers the same status. Call from one thread at a time.
    [[nodiscard]] virtual Result<ExitStatus> wait() = 0;
    // The status when the process has ended (reaping it), nothing while it runs.
    [[nodiscard]] virtual Result<std::optional<ExitStatus>> try_wait() = 0;
};

struct SpawnRequest {
    fs::path program;               // started as given, never searched in PATH
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    fs::path working_dir;
    // Extra environment entries ("NAME=value") added to (and overriding) the
    // launcher's own environment.
    std::vector<std::string> extra_env;
    // The child writes to this process's standard output and error instead
    // of pipes (the take_* readers are then none), so it can outlive us.
    bool inherit_output = false;
};

class ProcessSpawner {
public:
    virtual ~ProcessSpawner() = default;
    // Starts the program. A failure to start (missing program, permission
    // refused, not an executable format) is an Io error whose os_error is the
    // errno the system gave for the exec.
    [[nodiscard]] virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
};

// Processes known only by their id (a game re-attached after a restart).
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // The start time of a live process in Unix seconds; nothing when the pid
    // does not exist, is a zombie (a zombie is dead) or cannot be read.
    virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) const = 0;
    // Kills the process group led by `pid`, but only while that pid still has
    // the recorded start time (a recycled pid is left alone). Answers true when
    // a signal was sent.
    virtual bool kill_group(std::uint32_t pid, std::uint64_t expected_start_time) = 0;
};

// The real implementations.
std::unique_ptr<ProcessSpawner> make_process_spawner();
std::unique_ptr<ProcessTable> make_process_table();

// A reader over an owned descriptor (the real pipes; tests use it over their own pipes).
std::unique_ptr<PipeReader> make_fd_reader(int fd);

// Gives a child's output pipe room for bursts (1 MiB instead of the system's
// 64 KiB, less where the system caps it): a game writing a quarter of a million
// lines a second fills 64 KiB in under 3 ms, and any pause of the reader longer
// than that stopped the game on its write. The room costs memory only while
// filled. A refusal leaves the pipe as it was.
void widen_output_pipe(int fd);

}  // namespace tolvan::platform
