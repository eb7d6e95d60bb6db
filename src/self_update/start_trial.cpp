/*
 * Watches the first start of a newly installed version and puts `current` back when that start
 * fails. Small files under the root carry the state between processes: begin_trial leaves a
 * record, run_trial_start reads it, starts the program with the path of a fresh report file in its
 * environment, and polls that file while a second thread waits for the program's end. In the
 * started program, adopt_start_report must run before report_start, which otherwise has no path
 * and writes nothing. roll_back moves the link, leaves a note for take_trial_failure and the
 * failed version's name for version_that_did_not_start, then deletes that version's tree.
 */
#include "self_update/start_trial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"
#include "self_update/tree_install.hpp"
#include "self_update/updater.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::updater";
constexpr const char* kTrialFile = "trial.json";
constexpr const char* kFailureFile = "trial-failed.json";
constexpr const char* kDidNotStartFile = "did-not-start";
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr std::size_t kMaxReason = 300;
constexpr auto kPoll = std::chrono::milliseconds(200);

// A small record of ours, never read through a link.
std::optional<std::string> read_small(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    // One byte more than the limit, so an oversized file shows itself: 16384 bytes are accepted,
    // while a read that fills all 16385 is refused rather than parsed cut short. An empty file and
    // a failed read count as no record too.
    std::string text(kMaxRecord + 1, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxRecord) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::optional<nlohmann::json> read_record(const fs::path& path) {
    const auto text = read_small(path);
    if (!text) return std::nullopt;
    // With exceptions turned off, broken JSON comes back as a discarded value, so a damaged record
    // reads as an absent one instead of throwing during start-up.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

std::string text_member(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> current_version(const fs::path& root) {
    const auto tree = current_tree(root);
    if (!tree) return std::nullopt;
    return tree->filename().string();
}

// The first line the program wrote about its own end, when it said one.
std::string read_report(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which callers take as nothing said yet.
    // The cut at 1200 bytes leaves room for the leading "failed" line plus the 300 bytes of reason
    // that first_line keeps.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, kMaxReason * 4);
}

std::string first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.size() > kMaxReason) line = line.substr(0, kMaxReason);
    return std::string(line);
}

// Points `current` at `version` (or removes it when `version` is empty) in
// one rename, then makes the change last.
Result<void> point_current_at(const fs::path& root, const std::string& version) {
    std::error_code ec;
    if (version.empty()) {
        // Removing a link that is already gone is not an error, so doing this step again succeeds.
        fs::remove(root / "current", ec);
        if (ec) return fail(error::io("remove " + (root / "current").string(), ec));
    } else {
        const auto next_link = root / ".current-next";
        // A link left by an interrupted switch would make create_symlink fail. The result of this
        // removal is not looked at, because the next call overwrites `ec` and reports what still
        // stands in the way.
        fs::remove(next_link, ec);
        fs::create_symlink(fs::path("versions") / version, next_link, ec);
        if (ec) return fail(error::io("symlink " + next_link.string(), ec));
        fs::rename(next_link, root / "current", ec);
        if (ec) return fail(error::io("rename " + next_link.string(), ec));
    }
    // The rename changes an entry of the root folder, so it is the folder that is synced.
    // roll_back deletes the failed tree afterwards, and without this sync a power cut could bring
    // back a link to a tree that is gone.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + root.string(), errno));
    UniqueFd owned(fd);
    if (::fsync(fd) != 0) return fail(error::io("fsync " + root.string(), errno));
    return {};
}

Result<void> write_failure(const fs::path& root, const TrialFailure& failure) {
    nlohmann::ordered_json out;
    out["version"] = failure.version;
    out["message"] = failure.message;
    out["retry"] = failure.retry;
    return write_file_atomically(root / kFailureFile, out.dump(), FileAccess::OwnerOnly, Durability::ContentAndName);
}

void remove_trial(const fs::path& root) {
    std::error_code ec;
    fs::remove(root / kTrialFile, ec);
}

// Goes back to the version that started; the tree that did not start goes,
// so no road runs it again.
Result<TrialFailure> roll_back(const TrialStart& start, const Trial& trial, std::string why, bool retry) {
    const auto previous = start.root / "versions" / trial.previous / start.program;
    // Going back needs a valid name, a version other than the failed one (its tree is deleted
    // below) and a program that can still be executed. For a first install `previous` is empty, so
    // the test fails and `current` is removed instead of pointed elsewhere.
    const bool previous_there =
        valid_version(trial.previous) && trial.previous != trial.version && ::access(previous.c_str(), X_OK) == 0;
    TrialFailure failure{trial.version, "", retry};
    failure.message = std::string(kDoesNotStartText) + " : la version " + trial.version + " ne démarre pas (" + why +
                      ")" +
                      (previous_there ? ". Le launcher est revenu à la version " + trial.previous + "."
                                      : ". Le launcher est revenu à la version installée sur l'ordinateur.");
    // The link moves before anything else is written or deleted. If this fails, the trial record
    // and the tree stay, and the version is still on trial; once it succeeds, current_on_trial
    // answers false even if the process stops before the record is removed. The notes that follow
    // are best effort: a failure there is logged and does not undo the return.
    TRY(point_current_at(start.root, previous_there ? trial.previous : std::string()));
    log::warn(kTarget, "updater: la nouvelle version n'a pas démarré, retour à la précédente",
              {{"version", trial.version},
               {"previous", previous_there ? trial.previous : std::string("aucune")},
               {"error", why}});
    if (auto kept = write_file_atomically(start.root / kDidNotStartFile, trial.version, FileAccess::OwnerOnly,
                                          Durability::ContentAndName);
        !kept)
        log::warn(kTarget, "updater: the version that did not start is not kept", {{"error", kept.error().display()}});
    if (auto noted = write_failure(start.root, failure); !noted)
        log::warn(kTarget, "updater: note of the failed start not written", {{"error", noted.error().display()}});
    remove_trial(start.root);
    std::error_code ec;
    fs::remove_all(start.root / "versions" / trial.version, ec);
    return failure;
}

std::string ended_text(const platform::ExitStatus& exit, const std::string& said) {
    // For a signal, `code` holds 128 plus the signal number: 139 is shown as signal 11. A normal
    // exit code is shown as it is.
    std::string why = exit.signaled ? "le programme s'est arrêté sur le signal " + std::to_string(exit.code - 128)
                                    : "le programme s'est arrêté avec le code " + std::to_string(exit.code);
    if (!said.empty()) why += " : " + said;
    return why;
}

}  // namespace

Result<void> begin_trial(const fs::path& root, const Trial& trial) {
    nlohmann::ordered_json out;
    out["version"] = trial.version;
    out["previous"] = trial.previous;
    return write_file_atomically(root / kTrialFile, out.dump(), FileAccess::OwnerOnly, Durability::ContentAndName);
}

std::optional<Trial> read_trial(const fs::path& root) {
    const auto json = read_record(root / kTrialFile);
    if (!json) return std::nullopt;
    Trial trial{text_member(*json, "version"), text_member(*json, "previous")};
    // The version becomes part of a path that roll_back deletes with everything in it, so a record
    // with a bad name is dropped here. `previous` may be empty or invalid at this point; roll_back
    // checks it before using it.
    if (!valid_version(trial.version)) return std::nullopt;
    return trial;
}

bool current_on_trial(const fs::path& root) {
    const auto trial = read_trial(root);
    // The names must match, not just the record exist. install_tree writes the record before it
    // switches the link, so a stop between the two leaves a record for a version that `current`
    // does not name, and that is no trial.
    return trial && trial->version == current_version(root);
}

std::optional<TrialFailure> take_trial_failure(const fs::path& root) {
    const auto json = read_record(root / kFailureFile);
    std::error_code ec;
    // Removed before the content is judged, so a note that does not parse or has no message is
    // dropped once instead of being met at each start.
    fs::remove(root / kFailureFile, ec);
    if (!json) return std::nullopt;
    TrialFailure failure{text_member(*json, "version"), text_member(*json, "message"), false};
    if (const auto it = json->find("retry"); it != json->end() && it->is_boolean()) failure.retry = it->get<bool>();
    if (failure.message.empty()) return std::nullopt;
    return failure;
}

namespace {
std::string& start_report_path() {
    static std::string path;
    return path;
}
}  // namespace

void adopt_start_report() {
    // Without the variable the path stays empty, which is how a start that nobody watches makes
    // report_start do nothing. The environment is shared by the whole process, so this belongs
    // before other threads read it.
    if (const char* path = std::getenv(kStartReportVariable.data())) start_report_path() = path;
    ::unsetenv(kStartReportVariable.data());
}

std::optional<std::string> version_that_did_not_start(const fs::path& root) {
    auto text = read_small(root / kDidNotStartFile);
    if (!text || !valid_version(*text)) return std::nullopt;
    return text;
}

void report_start(const std::optional<std::string>& failure) {
    const auto& path = start_report_path();
    if (path.empty()) return;
    // Only the file the watching program made: never created, never through a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd owned(fd);
    // The watcher matches the first line with its newline, so a partly written word is not taken
    // for an answer. A failure reads "failed", then the reason on the next line.
    const std::string text = failure ? "failed\n" + *failure + "\n" : std::string("started\n");
    (void)!::write(fd, text.data(), text.size());
}

Result<TrialOutcome> run_trial_start(const TrialStart& start, platform::ProcessSpawner& spawner,
                                     platform::ProcessTable& processes, Clock& clock) {
    const auto trial = read_trial(start.root);
    if (!trial) return TrialOutcome{TrialVerdict::Started, std::nullopt};
    const auto report = start.root / (".start-report-" + std::to_string(::getpid()));
    {
        std::error_code ec;
        // A process that had the same pid may have left this file, and O_EXCL would then refuse to
        // create it. The file has to exist before the program starts, since report_start opens it
        // without creating it.
        fs::remove(report, ec);
        const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(error::io("create " + report.string(), errno));
        ::close(fd);
    }
    // Deletes the report on each way out of the function, the early returns of TRY included.
    struct RemoveReport {
        fs::path path;
        ~RemoveReport() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_report{report};
    auto said = [&] { return read_report(report); };

    log::info(kTarget, "updater: premier démarrage de la nouvelle version", {{"version", trial->version}});
    platform::SpawnRequest request;
    request.program = start.root / "current" / start.program;
    request.args = start.args;
    request.extra_env = {std::string(kStartReportVariable) + "=" + report.string()};
    request.inherit_output = true;
    auto spawned = spawner.spawn(request);
    if (!spawned) {
        return TrialOutcome{TrialVerdict::RolledBack,
                            TRY(roll_back(start, *trial, "il ne se lance pas : " + spawned.error().display(), false))};
    }
    // Shared with the waiting thread, which still needs the child after this function has returned
    // and the thread was detached.
    std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
    const auto pid = child->pid();
    const auto child_start = processes.start_time(pid);

    // Shared with the waiting thread, which outlives this call once the page showed.
    struct Waited {
        // Guards `status`, which stays empty while the program runs and is set once by the waiting
        // thread.
        std::mutex mutex;
        std::condition_variable_any ended;
        std::optional<Result<platform::ExitStatus>> status;
    };
    auto waited = std::make_shared<Waited>();
    auto waiter = rt::spawn_blocking("trial-start-wait", [waited, child](std::stop_token) {
        auto done = child->wait();
        std::lock_guard lock(waited->mutex);
        waited->status = std::move(done);
        waited->ended.notify_all();
    });
    const auto deadline = clock.now() + start.limit;
    bool ready = false;
    bool finished = false;
    std::string stopped;  // what it said of its own failed start
    {
        std::unique_lock lock(waited->mutex);
        for (;;) {
            // The end is read before the report. In the other order, a program that wrote its
            // answer and exited between the two reads would look as if it had ended without a
            // word. The lock is let go during the file read so that the waiting thread can store
            // the status; an end stored meanwhile is caught by the predicate of the wait below.
            finished = waited->status.has_value();
            lock.unlock();
            const auto text = said();
            ready = text.starts_with("started\n");
            if (text.starts_with("failed\n")) stopped = first_line(text.substr(7));
            lock.lock();
            if (ready || finished || !stopped.empty()) break;
            // The limit is tested after the report was read, so an answer written during the last
            // wait still counts. Waits last 200 ms at most and are cut at the deadline: with a 60
            // s limit and 59.9 s gone, the last one is 100 ms.
            const auto now = clock.now();
            if (now >= deadline) break;
            (void)clock.wait_until(lock, waited->ended, std::min(deadline, now + kPoll), {},
                                   [&] { return waited->status.has_value(); });
        }
    }
    // Tested before `finished`: a program that showed its page and then closed quickly has passed
    // its trial, whatever its exit code.
    if (ready) {
        // The page showed: the program runs on its own from here.
        remove_trial(start.root);
        log::info(kTarget, "updater: la nouvelle version a démarré", {{"version", trial->version}});
        // The thread stays in wait() until the launcher ends, so joining it would hold this call
        // for the whole session.
        waiter.detach();
        return TrialOutcome{TrialVerdict::Started, std::nullopt};
    }
    if (!finished) {
        // The whole group goes: nothing it started keeps the old tree busy.
        // Until it is waited for, its pid cannot be another process's. A
        // version that said why it stops may be showing that to the player:
        // the version that starts next says it in the update's words.
        const auto group_start = child_start ? child_start : processes.start_time(pid);
        if (group_start) processes.kill_group(pid, *group_start);
        // Joined only after the kill, since the thread returns when the program ends, and a hung
        // one would not end by itself.
        waiter.join();
        if (!stopped.empty())
            return TrialOutcome{TrialVerdict::RolledBack,
                                TRY(roll_back(start, *trial, "il s'est arrêté : " + stopped, false))};
        return TrialOutcome{
            TrialVerdict::RolledBack,
            TRY(roll_back(start, *trial,
                          "sa fenêtre ne s'est pas ouverte en " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(start.limit).count()) +
                              " s",
                          true))};
    }
    waiter.join();
    const auto& status = *waited->status;
    if (!status)
        return TrialOutcome{TrialVerdict::RolledBack,
                            TRY(roll_back(start, *trial, "attente du programme : " + status.error().display(), false))};
    const auto exit = *status;
    const std::string text = said();
    // Read again now that the program has ended, because it may have written its reason just
    // before exiting. With a reason, even exit code 0 is a failed start; without one, it is
    // undecided and the record stays, so the next start is watched again.
    const std::string reason = text.starts_with("failed\n") ? first_line(text.substr(7)) : std::string();
    // A second start that handed its link to the first one ends cleanly: it
    // says nothing of the version.
    if (exit.code == 0 && !exit.signaled && reason.empty()) return TrialOutcome{TrialVerdict::Undecided, std::nullopt};
    return TrialOutcome{TrialVerdict::RolledBack, TRY(roll_back(start, *trial, ended_text(exit, reason), false))};
}

}  // namespace tolvan::self_update
