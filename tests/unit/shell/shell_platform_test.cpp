// The headless shell's bridge rules and the platform facilities of the shell:
// the single instance and the desktop entries.

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/desktop_integration.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless_shell.hpp"
#include "shell/web_renderer.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points an environment variable somewhere else for one test.
struct EnvOverride {
    std::string name;
    // Empty when the variable was not set, so that the destructor removes it again instead of
    // leaving an empty value.
    std::optional<std::string> old;
    EnvOverride(std::string n, const std::string& value) : name(std::move(n)) {
        // Copied before setenv below, which may invalidate the pointer getenv gave.
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvOverride() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// The DMA-BUF renderer is turned off only where no render node exists, the
// toolkit's GL probe only there and when the window goes through X11, and
// never against what the environment already says.
TEST(WebRenderer, SoftwareGlSettingsOnlyWithoutARenderNode) {
    using Value = std::optional<std::string>;
    // An empty Value means the variable is not set, which is distinct from set to an empty text.
    struct Display {
        Value backend, wayland, x11;
    };
    const Display x11{{}, {}, ":0"};
    struct Case {
        const char* name;
        std::vector<std::string> nodes;  // files in the dri folder; empty name: no folder
        Display display;
        // What the two variables hold before the call; dmabuf and gl further down are what they
        // must hold after it.
        Value preset_dmabuf, preset_gl;
        // The expected results of gpu_render_node_usable and choose_web_renderer, in that order.
        bool usable_node, gl_kept_out;
        Value dmabuf, gl;
    };
    // With a render node nothing is changed. Without one the DMA-BUF renderer is turned off for
    // each kind of display, but GL is disabled just where X11 is used: a Wayland display or a
    // backend list beginning with wayland leaves GDK_GL unset. In "player's own choices kept" the
    // result is true although GDK_GL stays "always", so the result tells of the situation and not
    // of a variable being written.
    const std::vector<Case> cases{
        {"no dri folder", {""}, x11, {}, {}, false, true, "1", "disable"},
        {"empty dri folder", {}, x11, {}, {}, false, true, "1", "disable"},
        {"display card only", {"card0"}, x11, {}, {}, false, true, "1", "disable"},
        {"render node", {"card0", "renderD128"}, x11, {}, {}, true, false, {}, {}},
        {"render node, player's values untouched", {"renderD128"}, x11, "0", "gles", true, false, "0", "gles"},
        {"player's own choices kept", {}, x11, "0", "always", false, true, "0", "always"},
        {"wayland session", {}, {{}, "wayland-0", ":0"}, {}, {}, false, false, "1", {}},
        {"wayland session, toolkit told to use X11",
         {},
         {"x11", "wayland-0", ":0"},
         {},
         {},
         false,
         true,
         "1",
         "disable"},
        {"toolkit told to use wayland first", {}, {"wayland,x11", {}, ":0"}, {}, {}, false, false, "1", {}},
        {"any backend, X11 only", {}, {"*", {}, ":0"}, {}, {}, false, true, "1", "disable"},
        {"no display named", {}, {{}, {}, {}}, {}, {}, false, false, "1", {}},
    };
    const auto set = [](const std::string& name, const Value& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    };
    const auto get = [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? Value(value) : std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto dri = dir.path() / "dri";
        // A list holding one empty name skips the folder, while an empty list creates the folder
        // without files; both must count as having no render node.
        if (c.nodes != std::vector<std::string>{""}) {
            fs::create_directories(dri);
            // The nodes are empty plain files, so the check passes on renderD128 without a device
            // behind it.
            for (const auto& node : c.nodes) std::ofstream(dri / node) << "";
        }
        // The empty values are placeholders that the set calls below replace or remove. These
        // objects are here to put the real environment back at the end of each pass, so no case
        // sees what the previous one left.
        EnvOverride dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "");
        EnvOverride gl("GDK_GL", "");
        EnvOverride backend("GDK_BACKEND", "");
        EnvOverride wayland("WAYLAND_DISPLAY", "");
        EnvOverride x("DISPLAY", "");
        set(dmabuf.name, c.preset_dmabuf);
        set(gl.name, c.preset_gl);
        set(backend.name, c.display.backend);
        set(wayland.name, c.display.wayland);
        set(x.name, c.display.x11);
        EXPECT_EQ(shell::gpu_render_node_usable(dri), c.usable_node);
        // This call may write the environment, so both variables are read after it.
        EXPECT_EQ(shell::choose_web_renderer(dri), c.gl_kept_out);
        EXPECT_EQ(get(dmabuf.name), c.dmabuf);
        EXPECT_EQ(get(gl.name), c.gl);
    }
}

// The EGL driver list is emptied for this process's first EGL call only: the
// page's process, started later, inherits the environment and needs the
// drivers. A list the player gave stays as it was.
TEST(WebRenderer, EglDriverListLeftAsTheEnvironmentHadIt) {
    const std::string name = "__EGL_VENDOR_LIBRARY_FILENAMES";
    // Saves the real value once for both passes; the loop then sets or removes the variable
    // itself.
    EnvOverride files(name, "");
    for (const std::optional<std::string>& preset :
         {std::optional<std::string>(), std::optional<std::string>("/etc/mine.json")}) {
        SCOPED_TRACE(preset.value_or("unset"));
        if (preset) ::setenv(name.c_str(), preset->c_str(), 1);
        else ::unsetenv(name.c_str());
        shell::keep_gl_drivers_out_of_window_process();
        const char* after = std::getenv(name.c_str());
        // Unset is compared as unset: a variable left behind with an empty value would fail the
        // first pass.
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, preset);
    }
}

TEST(SingleInstance, ALaterClaimHandsItsCommandLineToTheFirst) {
    TempDir dir;
    // The socket is created in this folder, so the test neither meets nor disturbs a launcher
    // already running for the same user.
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::SecondInstance> received;
    // The callback can run on another thread than the test's, hence the mutex around the list.
    auto first = platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(s));
        cv.notify_all();
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->guard);
    // The group must have no permission bit at all on the socket.
    EXPECT_EQ(fs::status(dir.path() / "test.instance.sock").permissions() & fs::perms::group_all, fs::perms::none);

    auto second = platform::claim_single_instance(
        "test.instance", {{"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh"}, "/home"}, [](auto) {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    // No guard means this claim does not own the instance; a process in this position must end
    // after the hand-over.
    EXPECT_FALSE(second->guard);
    std::unique_lock lock(mutex);
    // The predicate covers a message that arrived before the wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].argv, (std::vector<std::string>{"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh"}));
    EXPECT_EQ(received[0].cwd, "/home");
}

// A link longer than the first instance reads is dropped before the
// hand-over, never the hand-over: the first still gets the program path (and
// raises its window), and the later process knows it must not go on.
TEST(SingleInstance, AnOverLongLinkIsDroppedBeforeTheHandOver) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::SecondInstance> received;
    auto first = platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(s));
        cv.notify_all();
    });
    ASSERT_TRUE(first && first->guard);
    struct Case {
        const char* name;
        // The length of the whole link: the prefix takes 20 characters, so the 60,000 case gets
        // 59,980 letters after it.
        std::size_t link_length;
        bool dropped;
    };
    const Case cases[] = {
        {"a link that fits", 60000, false},
        {"a 70,000-character link", 70000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "tolvan://join?token=";
        const std::string link = prefix + std::string(c.link_length - prefix.size(), 'a');
        auto second = platform::claim_single_instance("test.instance", {{"launcher", link}, "/home"}, [](auto) {});
        ASSERT_TRUE(second);
        // True in both cases: dropping the link is reported separately and does not make the
        // hand-over fail.
        EXPECT_TRUE(second->handed_over);
        EXPECT_EQ(second->arguments_dropped, c.dropped);
        EXPECT_FALSE(second->held_elsewhere);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
        const auto expected =
            c.dropped ? std::vector<std::string>{"launcher"} : std::vector<std::string>{"launcher", link};
        EXPECT_EQ(received.front().argv, expected);
        // Still under the lock; without it the next pass would find the old message and not wait
        // for its own.
        received.clear();
    }
}

// Sends raw bytes as a local peer would and reads the reply (empty when the
// listener closed without answering).
std::string send_raw(const fs::path& socket_path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, so the last byte of the zeroed address stays
    // as the terminator.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Differs from both the empty reply of a refusal and the "ok" of an acceptance, so a
        // listener that has gone away cannot pass for one that refused.
        return "connect failed";
    }
    for (std::size_t done = 0; done < bytes.size();) {
        // A listener may close before it has read a long message. MSG_NOSIGNAL makes that a failed
        // send instead of a SIGPIPE that would end the test program, and the loop then goes on to
        // read the reply.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The writing side is closed by now, which shows the listener where the message ends, while
    // the reply can still be read.
    std::string reply;
    char buffer[64];
    // Bounds the reading at 100 pieces, each waited for at most five seconds, so a silent listener
    // cannot hang the test.
    for (int reads = 0; reads < 100; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // reply with what has come so far.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

TEST(SingleInstance, MalformedMessagesAreRefusedOneByOneAndTheListenerStays) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::mutex mutex;
    std::vector<platform::SecondInstance> received;
    auto first = platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(s));
    });
    ASSERT_TRUE(first && first->guard);
    const fs::path socket_path = dir.path() / "test.instance.sock";
    struct Case {
        const char* name;
        std::string message;
    };
    // Each message fails in its own way: by its JSON, the type of one field, its encoding or its
    // length. The nested one has 40,000 bytes, less than the 60,000-character link that another
    // test hands over, so its length is not what it tests; the too long one has 71,680 letters.
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "tolvan://join?token=abcdefgh"},
        {"a list", R"(["a"])"},
        {"cwd a number", R"({"argv":["launcher"],"cwd":5})"},
        {"cwd an object", R"({"argv":["launcher"],"cwd":{"a":1}})"},
        {"argv a text", R"({"argv":"launcher","cwd":"/"})"},
        {"argv an object", R"({"argv":{"0":"launcher"},"cwd":"/"})"},
        {"argv holding a number", R"({"argv":["launcher",7],"cwd":"/"})"},
        {"no argv", R"({"cwd":"/"})"},
        {"invalid UTF-8 in a text", "{\"argv\":[\"\xff\xfe\"],\"cwd\":\"/\"}"},
        {"cut short", R"({"argv":["launcher")"},
        {"deeply nested", std::string(20000, '[') + std::string(20000, ']')},
        {"too long", R"({"argv":[")" + std::string(70 * 1024, 'a') + R"("],"cwd":"/"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each message has a connection of its own, so this also shows that the listener survived
        // the message before.
        EXPECT_EQ(send_raw(socket_path, c.message), "");
    }
    // The same raw path with a well-formed message, showing that the empty replies above came from
    // the messages and not from send_raw.
    EXPECT_EQ(send_raw(socket_path, R"({"argv":["launcher","tolvan://join?token=abcdefgh"],"cwd":"/home"})"), "ok");
    auto second = platform::claim_single_instance("test.instance", {{"launcher", "tolvan://join?token=ijklmnop"}, "/"},
                                                  [](auto) {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    // There is no wait here: the test relies on the callback having run before the sender learns
    // that the hand-over succeeded.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u) << "only the two well-formed hand-overs arrive";
    EXPECT_EQ(received[0].argv, (std::vector<std::string>{"launcher", "tolvan://join?token=abcdefgh"}));
    EXPECT_EQ(received[0].cwd, "/home");
    EXPECT_EQ(received[1].argv[1], "tolvan://join?token=ijklmnop");
}

TEST(SingleInstance, ARawCommandLineThatIsNotUtf8IsHandedOverDecoded) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::mutex mutex;
    std::vector<platform::SecondInstance> received;
    auto first = platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(s));
    });
    ASSERT_TRUE(first && first->guard);
    // The listener refuses invalid UTF-8, as the test above shows, so these bytes have to be
    // replaced before they are sent.
    auto second = platform::claim_single_instance(
        "test.instance", {{"launcher", "tolvan://join?token=\xff\xfe"}, "/home/\xe9t\xe9"}, [](auto) {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    // Each byte that cannot be decoded becomes one U+FFFD: two here for FF FE, and in the folder
    // name one on either side of the intact t.
    EXPECT_EQ(received[0].argv[1], "tolvan://join?token=\uFFFD\uFFFD");
    EXPECT_EQ(received[0].cwd, "/home/\uFFFDt\uFFFD");
}

TEST(SingleInstance, TheFallbackFolderMustBePrivateAndOurs) {
    TempDir dir;
    struct Case {
        const char* name;
        // Puts the path into the state under test before it is claimed; doing nothing leaves it
        // absent.
        std::function<void(const fs::path&)> prepare;
        bool accepted;
    };
    // The modes beyond 0700 are set with chmod, because the umask could take those bits away from
    // mkdir. A single group bit, as in 0710, is enough for a refusal, and an existing folder that
    // is too open is refused rather than tightened.
    const Case cases[] = {
        {"absent: created private", [](const fs::path&) {}, true},
        {"already private", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"open to everyone",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0777);
         },
         false},
        {"group may enter",
         [](const fs::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0710);
         },
         false},
        {"a link to a private folder",
         [&](const fs::path& p) {
             ::mkdir((dir.path() / "elsewhere").c_str(), 0700);
             // The folder behind the link is private and ours, so the refusal is for the link
             // itself.
             fs::create_directory_symlink(dir.path() / "elsewhere", p);
         },
         false},
        {"a file",
         [](const fs::path& p) {
             // Made 0600 afterwards, so that no group or other bit explains the refusal; what is
             // wrong is that it is not a folder.
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0600);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name serves as the folder's name, so each case starts from a path that does
        // not exist yet.
        const fs::path folder = dir.path() / c.name;
        c.prepare(folder);
        const auto claimed = platform::claim_private_folder(folder);
        EXPECT_EQ(claimed.has_value(), c.accepted) << (claimed ? "" : claimed.error().display());
        if (c.accepted) {
            struct stat st {};
            // lstat looks at the path itself and would not follow a link to some other folder.
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
    if (::getuid() == 0) {
        // Only root can hand a folder to another user here.
        const fs::path foreign = dir.path() / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        // The mode 0700 is right here, which leaves the owner as the reason for the refusal.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::claim_private_folder(foreign));
    }
}

// Without XDG_RUNTIME_DIR the folder lives in /tmp, where another local user
// can create names ahead of us. The hand-over must work all the same.
TEST(SingleInstance, AFallbackFolderPreparedByAnotherUserDoesNotStopTheHandOver) {
    TempDir dir;
    // The record of the chosen folder is kept below this one, so the user's real record is not
    // touched.
    EnvOverride data("XDG_DATA_HOME", (dir.path() / "data").string());
    // Saved by hand, as EnvOverride always sets a value and this test needs the variable absent.
    const char* had_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> runtime = had_runtime ? std::optional<std::string>(had_runtime) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    // The name a fixed scheme would use, taken by another user (only root can
    // hand a folder to another user here).
    const fs::path guessed = "/tmp/tolvan-" + std::to_string(::getuid());
    bool planted = false;
    // A folder that already exists under this name is left alone, and planted stays false so that
    // the cleanup does not remove it.
    if (::getuid() == 0 && !fs::exists(guessed)) {
        planted = ::mkdir(guessed.c_str(), 0700) == 0 && ::chown(guessed.c_str(), 65534, 65534) == 0;
    }
    // Folders for the cleanup to remove; its last entry is also what the second start is compared
    // with at the end.
    std::vector<fs::path> made;
    // Whatever the outcome, nothing is left in /tmp and the environment is back.
    struct Cleanup {
        std::function<void()> run;
        // Runs on an early return from a failed ASSERT as well. It is declared after what it
        // refers to, and so is destroyed before them.
        ~Cleanup() { run(); }
    } cleanup{[&] {
        for (const auto& folder : made) {
            std::error_code ec;
            // The names come from a file, so the prefix is checked before anything is deleted. The
            // error code keeps remove_all from throwing out of the destructor.
            if (folder.string().starts_with("/tmp/tolvan-")) fs::remove_all(folder, ec);
        }
        if (planted) ::rmdir(guessed.c_str());
        if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    }};
    const fs::path record = dir.path() / "data" / "app.tolvan.launcher" / "instance-folder";
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"nothing recorded yet", [] {}},
        {"recorded folder gone",
         [&] {
             // Opening a file for writing does not create its folder, so the case makes it and
             // does not depend on the pass before.
             fs::create_directories(record.parent_path());
             std::ofstream(record) << "/tmp/tolvan-" << ::getuid() << "-gone00\n";
         }},
        {"recorded folder now another user's",
         [&] {
             // Without root the record stays as the previous pass left it, and the case then
             // checks that a good recorded folder is accepted.
             if (::getuid() != 0) return;
             std::string taken = "/tmp/tolvan-" + std::to_string(::getuid()) + "-XXXXXX";
             // mkdtemp writes the final name over the six X in place, which is why the string is
             // not const.
             ASSERT_TRUE(::mkdtemp(taken.data()));
             // Noted before the chown, so the folder is removed even if that check fails.
             made.push_back(taken);
             ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
             std::ofstream(record) << taken << "\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before;
        // Read before prepare may overwrite it, so that the previous folder is still cleaned up.
        // In the first pass there is no file and the text stays empty.
        std::ifstream(record) >> before;
        if (!before.empty()) made.push_back(before);
        c.prepare();
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<platform::SecondInstance> received;
        auto first =
            platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
                std::lock_guard lock(mutex);
                received.push_back(std::move(s));
                cv.notify_all();
            });
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(first->guard);
        auto second = platform::claim_single_instance("test.instance",
                                                      {{"launcher", "tolvan://join?token=abcdefgh"}, "/"}, [](auto) {});
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_TRUE(second->handed_over);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
        EXPECT_EQ(received[0].argv[1], "tolvan://join?token=abcdefgh");
        std::string folder;
        // The claim has written the folder it settled on into the record, and the checks below
        // look at that folder.
        std::ifstream(record) >> folder;
        made.push_back(folder);
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The chosen name must differ from the one another user could work out from the user id
        // alone.
        EXPECT_NE(fs::path(folder), guessed);
    }
    // A second start finds the same folder again.
    std::string again;
    {
        // The guard of the last pass ended with the loop, so this claim is a first instance again
        // and not a hand-over.
        auto claim = platform::claim_single_instance("test.instance", {{"a"}, "/"}, [](auto) {});
        ASSERT_TRUE(claim);
        std::ifstream(record) >> again;
    }
    // The last entry is the folder recorded in the final pass; a new folder at each start would
    // differ from it.
    EXPECT_EQ(again, made.back().string());
}

TEST(SingleInstance, TheLockIsReleasedWithTheGuard) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
    {
        // The guard belongs to this result, so leaving the block releases the lock without any
        // explicit call.
        auto first = platform::claim_single_instance("test.instance", {{"a"}, "/"}, [](auto) {});
        ASSERT_TRUE(first && first->guard);
    }
    auto again = platform::claim_single_instance("test.instance", {{"b"}, "/"}, [](auto) {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->guard) << "a new first instance after the old one ended";
}

TEST(Autostart, WritesAndRemovesTheLoginEntry) {
    TempDir dir;
    EnvOverride config("XDG_CONFIG_HOME", dir.path().string());
    // The space in the program's path is what makes the quoting checked below necessary.
    auto autostart = platform::make_autostart({"app.tolvan.launcher", "Tolvan Launcher", "/opt/tolvan launcher/bin"});
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->enable());
    EXPECT_EQ(autostart->is_enabled(), true);
    std::ifstream in(dir.path() / "autostart" / "app.tolvan.launcher.desktop");
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unquoted, the path would be split at its space into a program and an argument. The line
    // break in the searched text shows that nothing follows the path.
    EXPECT_NE(text.find("Exec=\"/opt/tolvan launcher/bin\"\n"), std::string::npos) << text;
    ASSERT_TRUE(autostart->disable());
    EXPECT_EQ(autostart->is_enabled(), false);
}

TEST(HeadlessBridge, ChecksPluginCommandsAgainstTheGrant) {
    shell::HeadlessShell shell;
    struct Case {
        const char* name;
        const char* key;
        const char* args;
        ipc::Answer::Kind kind;
    };
    // The cases share one shell and their order matters, because the checks after the loop read
    // the state they leave. A wrongly typed value is refused for a size or for resizable, whereas
    // wrong dialog options or paths still get an Ok answer.
    const Case cases[] = {
        {"granted window command", "plugin:window|show", R"({"label":"main"})", ipc::Answer::Kind::Ok},
        {"size in logical pixels", "plugin:window|set_size",
         R"({"label":"main","value":{"Logical":{"width":1280,"height":800}}})", ipc::Answer::Kind::Ok},
        {"outside the grant", "plugin:window|unminimize", "{}", ipc::Answer::Kind::Refused},
        {"file system refused", "plugin:shell|open", R"({"path":"https://x"})", ipc::Answer::Kind::Refused},
        {"program command without dispatcher", "launcher_version", "{}", ipc::Answer::Kind::Refused},
        // What a page sends is checked, never trusted to have the expected shape.
        {"resizable", "plugin:window|set_resizable", R"({"value":true})", ipc::Answer::Kind::Ok},
        {"arguments not an object", "plugin:window|set_resizable", "[true]", ipc::Answer::Kind::Ok},
        {"resizable given a text", "plugin:window|set_resizable", R"({"value":"yes"})", ipc::Answer::Kind::Refused},
        {"size beyond any screen", "plugin:window|set_min_size", R"({"value":{"Physical":{"width":1e300,"height":1}}})",
         ipc::Answer::Kind::Refused},
        {"negative size", "plugin:window|set_size", R"({"value":{"Logical":{"width":-5,"height":600}}})",
         ipc::Answer::Kind::Refused},
        {"dialog options as a text", "plugin:dialog|open", R"({"options":"Choisir"})", ipc::Answer::Kind::Ok},
        {"dialog title as a number", "plugin:dialog|open", R"({"options":{"title":7}})", ipc::Answer::Kind::Ok},
        {"paths as a text", "plugin:path|join", R"({"paths":"/home"})", ipc::Answer::Kind::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ipc::Answer> answer;
        // The second argument says that the page is the launcher's own; the call at the end passes
        // false.
        shell.invoke_from_page({c.key, c.args}, true, [&](ipc::Answer a) { answer = std::move(a); });
        shell.drain();  // the folder picker answers from the loop
        // A refused command must be answered too, or the page would wait for it without end.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, c.kind) << answer->value.dump();
    }
    EXPECT_TRUE(shell.window().visible);
    // The width from the set_size case; the refused negative size that came later must not have
    // changed it.
    EXPECT_EQ(shell.window().rect.width, 1280);

    // Three cases lead here: true turns it on, the array turns it off, and the refused text "yes"
    // leaves it off.
    EXPECT_FALSE(shell.window().resizable) << "arguments that are not an object read as none: not resizable";

    std::optional<ipc::Answer> remote;
    // The same command was granted to the own page above, so the origin alone makes the
    // difference.
    shell.invoke_from_page({"plugin:window|show", "{}"}, false, [&](ipc::Answer a) { remote = std::move(a); });
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->kind, ipc::Answer::Kind::Refused) << "a page of another origin gets nothing";
}

TEST(HeadlessBridge, ReadsThePagesMessage) {
    struct Case {
        const char* name;
        const char* text;
        const char* command;
        const char* args;
        const char* key;
    };
    // The key is read apart from the command: a name that is not a text empties the name and the
    // arguments but keeps the key, and a bad key leaves the command intact. Missing arguments
    // become an empty object, while a message that is not a JSON object leaves all three texts
    // empty.
    const Case cases[] = {
        {"a call", R"({"cmd":"logs_launcher","args":{"a":[1]},"key":"k1"})", "logs_launcher", R"({"a":[1]})", "k1"},
        {"no arguments", R"({"cmd":"launcher_version","key":"k"})", "launcher_version", "{}", "k"},
        {"name not a text", R"({"cmd":7,"args":{},"key":"k"})", "", "", "k"},
        {"key not a text", R"({"cmd":"x","key":["k"]})", "x", "{}", ""},
        {"not an object", R"(["cmd","x"])", "", "", ""},
        {"not JSON", "{\"cmd\":\"x\xff\"}", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = shell::read_bridge_message(c.text);
        EXPECT_EQ(message.call.name, c.command);
        EXPECT_EQ(message.call.args_json, c.args);
        EXPECT_EQ(message.key, c.key);
    }
}

}  // namespace
}  // namespace tolvan
