/*
 * Pushes scripted pipe output through forward_stream and checks where each line ends up: the
 * "game-log" events, the tail and diagnostic rings, the game log buffers and the session log file.
 * The tests with a Harness share one context between both streams, so a single instance collects
 * what stdout and stderr deliver. Forwarders runs the same path on threads, while the
 * OutputBacklog tests drive the hand-over between a pipe's reader and its handler directly. The
 * last tests cover the two unhappy handlers, one that falls behind and one that throws, and then
 * the decoding of invalid bytes.
 */
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "runtime/launch/console_text.hpp"
#include "runtime/launch/output_forwarding.hpp"
#include "support/fake_process/fake_process.hpp"
#include "support/files/files.hpp"
#include "support/launch_fixtures/captures.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using testing::CapturingEvents;
using testing::ScriptedReader;
using testing::TempDir;

// The order of the members matters: context is built from events, clock and buffers, and members
// are initialised in the order they are declared, so context has to stay last.
struct Harness {
    CapturingEvents events;
    ManualClock clock;
    std::shared_ptr<logs::LogBuffers> buffers = std::make_shared<logs::LogBuffers>();
    std::shared_ptr<JvmOutputContext> context = std::make_shared<JvmOutputContext>(events, clock, "vellmoor", buffers);

    // An empty stream name selects the lines of both streams, in the order their events were
    // emitted.
    std::vector<std::string> lines(std::string_view stream = "") const {
        std::vector<std::string> out;
        for (const auto& p : events.named("game-log"))
            if (stream.empty() || p["stream"] == stream) out.push_back(p["line"].get<std::string>());
        return out;
    }
};

TEST(ForwardStream, LinesEndingsAndTheLastLineWithoutNewline) {
    Harness h;
    ScriptedReader pipe("one\r\ntwo\rstill two\n\nlast", 3);
    forward_stream(pipe, Stream::Stdout, *h.context, nullptr);
    // "\r\n" is removed as a whole, a lone "\r" stays inside its line, "\n\n" gives an empty line,
    // and "last" is delivered when the pipe ends although no newline follows it.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"one", "two\rstill two", "", "last"}));
    const auto payload = h.events.named("game-log").front();
    // Comparing the dumped text, not single fields, also pins the order of the keys and that there
    // are no others.
    EXPECT_EQ(payload.dump(), R"({"stream":"stdout","line":"one"})");
    const auto records = h.buffers->game_records("vellmoor");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].stream, "stdout");
    EXPECT_EQ(records[0].timestamp, "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(h.context->tail_lines.snapshot().size(), 4u);
}

TEST(ForwardStream, InvalidBytesBecomeReplacementCharacters) {
    Harness h;
    ScriptedReader pipe("Caf\xE9 ok \xC3\xA9\n", 64);
    forward_stream(pipe, Stream::Stderr, *h.context, nullptr);
    // 0xE9 opens a three-byte sequence that the space after it breaks, so that one byte becomes
    // U+FFFD (EF BF BD). The valid pair C3 A9 passes through unchanged.
    EXPECT_EQ(h.lines("stderr"), (std::vector<std::string>{"Caf\xEF\xBF\xBD ok \xC3\xA9"}));
}

TEST(ForwardStream, OutputWithoutNewlinesIsDeliveredInCappedPieces) {
    Harness h;
    // "é" straddles the cap: the piece ends before it rather than inside it.
    std::string text(kMaxLineBytes - 1, 'x');
    // Two bytes in UTF-8: after kMaxLineBytes - 1 letters the first would still fit under the cap
    // and the second would not. The whole character moves to the next piece, which is then 2 + 10
    // = 12 bytes long.
    text += "é";
    text += std::string(10, 'y');
    ScriptedReader pipe(text, 8192);
    forward_stream(pipe, Stream::Stdout, *h.context, nullptr);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaxLineBytes - 1, 'x'));
    EXPECT_EQ(lines[1], "é" + std::string(10, 'y'));
    for (const auto& l : lines) EXPECT_TRUE(is_valid_utf8(l));
}

TEST(ForwardStream, ReadErrorStopsOnlyThatStreamAndDropsTheUnfinishedLine) {
    Harness h;
    testing::LogCapture logs;
    ScriptedReader err("kept\nunfinished", 4, EIO);
    ScriptedReader out("a\nb\n", 4);
    forward_stream(err, Stream::Stderr, *h.context, nullptr);
    forward_stream(out, Stream::Stdout, *h.context, nullptr);
    // "kept" had its newline before the error and is delivered. "unfinished" is dropped, whereas
    // at a normal end of the pipe a last line without newline is still delivered.
    EXPECT_EQ(h.lines("stderr"), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(h.lines("stdout"), (std::vector<std::string>{"a", "b"}));
    // Matched word for word, accents and dash included, so rewording the log message means
    // changing this text too.
    EXPECT_TRUE(logs.any_contains("forward_stream I/O read error — arrêt du forward de ce flux"));
    EXPECT_TRUE(logs.any_contains("stream=stderr"));
}

TEST(ForwardStream, WritesPrefixedLinesToTheSessionLog) {
    Harness h;
    TempDir dir;
    auto writer = logs::session_log_open(dir.path());
    ASSERT_NE(writer, nullptr);
    ScriptedReader out("é1\n2\n", 5);
    ScriptedReader err("e\n", 5);
    // The two calls share one writer but run one after the other, which is why the order of the
    // lines in the file can be checked exactly.
    forward_stream(out, Stream::Stdout, *h.context, writer.get());
    forward_stream(err, Stream::Stderr, *h.context, writer.get());
    // Read while the writer is still open: the lines have to be in the file without waiting for it
    // to be closed.
    EXPECT_EQ(read_file(dir.path() / "jvm-output.log"), "[stdout] é1\n[stdout] 2\n[stderr] e\n");
}

TEST(LineRing, KeepsTheLastLines) {
    Harness h;
    for (int i = 1; i <= 1201; ++i) handle_output_line(*h.context, Stream::Stdout, "line " + std::to_string(i));
    const auto tail = h.context->tail_lines.snapshot();
    ASSERT_EQ(tail.size(), 1200u);
    EXPECT_EQ(tail.front(), "line 2");
    EXPECT_EQ(tail.back(), "line 1201");
    // "line N" matches no diagnostic rule, so nothing may have been added to the second ring.
    EXPECT_TRUE(h.context->diagnostic_lines.snapshot().empty());
}

TEST(IsDiagnosticLine, Rules) {
    struct Case {
        const char* line;
        bool expected;
    };
    // The accepted lines cover leading whitespace, with a tab and a no-break space (C2 A0), and
    // phrases in other letter cases. The refused ones are near misses: "error" alone is not
    // enough, and "attack!" starts with "at" but not with "at ". The literal with \xA0 is split
    // because the C of "Caused" would otherwise be read as another hex digit.
    const Case cases[] = {
        {"\tat net.game.Main.run(Main.java:12)", true},
        {"\xC2\xA0"
         "Caused by: x",
         true},
        {"java.lang.NullPointerException", true},
        {"---- Minecraft Crash Report ----", true},
        {"-- Head --", true},
        {"# A fatal error has been detected by the Java Runtime Environment:", true},
        {"... 12 more", true},
        {"Stacktrace:", true},
        {"FAILED TO LOAD mod x", true},
        {"Registry Mismatch in block ids", true},
        {"Texture could not be found", true},
        {"error while loading", false},
        {"attack!", false},
        {"All fine", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_diagnostic_line(c.line), c.expected);
    }
}

TEST(HandleOutputLine, DiagnosticRingKeepsSixHundred) {
    Harness h;
    // 601 stack frames for 600 places: frame f0 is pushed out and f1 becomes the oldest.
    for (int i = 0; i < 601; ++i) handle_output_line(*h.context, Stream::Stderr, "\tat f" + std::to_string(i));
    const auto diag = h.context->diagnostic_lines.snapshot();
    ASSERT_EQ(diag.size(), 600u);
    EXPECT_EQ(diag.front(), "\tat f1");
}

TEST(Forwarders, ThreadsDeliverEveryLineAndReportTheirEnd) {
    Harness h;
    TempDir dir;
    auto writer = logs::session_log_open(dir.path());
    std::string out_text, err_text;
    for (int i = 0; i < 500; ++i) {
        out_text += "o" + std::to_string(i) + "\n";
        err_text += "e" + std::to_string(i) + "\n";
    }
    rt::TaskGroup tasks;
    Forwarders forwarders(tasks);
    forwarders.start(std::make_unique<ScriptedReader>(out_text, 13), Stream::Stdout, h.context, writer);
    forwarders.start(std::make_unique<ScriptedReader>(err_text, 7), Stream::Stderr, h.context, writer);
    // Gives up the test's own hold on the writer, so the log must stay usable through what the
    // forwarders were given.
    writer.reset();
    SystemClock real;
    // Waits on the system clock with a limit of ten seconds. The assertion has to hold before the
    // results are read, because until then the threads may still be delivering lines.
    ASSERT_TRUE(forwarders.wait_until(real, real.now() + std::chrono::seconds(10)));
    EXPECT_EQ(forwarders.started(), 2u);
    const auto out = h.lines("stdout");
    ASSERT_EQ(out.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], "o" + std::to_string(i));
    EXPECT_EQ(h.lines("stderr").size(), 500u);
    std::istringstream log(read_file(dir.path() / "jvm-output.log"));
    std::string line;
    int next_out = 0;
    int total = 0;
    while (std::getline(log, line)) {
        ++total;
        if (line.starts_with("[stdout] ")) {
            // Order is promised within a stream, not between the two, whose lines may interleave
            // freely in the file. The counter therefore follows stdout alone, and the total of
            // 1000 shows that no line was lost or split.
            EXPECT_EQ(line, "[stdout] o" + std::to_string(next_out++));
        }
    }
    EXPECT_EQ(total, 1000);
}

// Everything one take() handed over, the pieces given back for reuse.
std::optional<std::string> take_all(OutputBacklog& backlog) {
    std::vector<std::string> pieces;
    // take returns false once the backlog is closed and everything in it has been handed over; the
    // tests see that as nullopt.
    if (!backlog.take(pieces)) return std::nullopt;
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), OutputBacklog::kPieceBytes);
        joined += piece;
    }
    backlog.recycle(pieces);
    return joined;
}

TEST(OutputBacklog, HandsOverEverythingWaitingThenHowThePipeEnded) {
    struct Case {
        const char* name;
        std::optional<LauncherError> error;
    };
    const Case cases[] = {{"end of pipe", std::nullopt}, {"read error", error::runtime("EIO")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardStats stats;
        // This test appends and takes on a single thread, so the bound must stay well above the
        // text appended below: an append that waited for room would never return.
        OutputBacklog backlog(1 << 20, &stats);
        EXPECT_TRUE(backlog.append("one\n"));
        EXPECT_TRUE(backlog.append("two\nthr"));
        // "one\n" is 4 bytes and "two\nthr" is 7. The backlog counts bytes, not lines, and the
        // unfinished "thr" counts as well.
        EXPECT_EQ(stats.waiting.load(), 11u);
        EXPECT_EQ(take_all(backlog), "one\ntwo\nthr");
        EXPECT_EQ(stats.waiting.load(), 0u);
        // More than a piece at once, into pieces used before: in order, whole.
        std::string big;
        // Consecutive numbers make the text differ along its whole length, so a lost, repeated or
        // swapped piece would show in the comparison.
        for (int k = 0; big.size() < 3 * OutputBacklog::kPieceBytes; ++k) big += std::to_string(k) + "\n";
        // The short first part leaves the second append to go on from 100 bytes already waiting,
        // so its text does not start at a piece boundary.
        EXPECT_TRUE(backlog.append(std::string_view(big).substr(0, 100)));
        EXPECT_TRUE(backlog.append(std::string_view(big).substr(100)));
        EXPECT_EQ(take_all(backlog), big);
        EXPECT_TRUE(backlog.append("ee\n"));
        backlog.close(c.error);
        // What was read before the end is still handed over.
        EXPECT_EQ(take_all(backlog), "ee\n");
        // Only the take after the last text reports the end; the reason is then read from error(),
        // which is empty for a normal end of the pipe.
        EXPECT_FALSE(take_all(backlog));
        EXPECT_EQ(backlog.error().has_value(), c.error.has_value());
        // 4 + 7 + 3 = 14 bytes for the small texts, plus the big one. The peak is the big text
        // alone, since each earlier text had been taken before it was appended.
        EXPECT_EQ(stats.read_bytes.load(), 14u + big.size());
        EXPECT_EQ(stats.peak_waiting.load(), big.size());
    }
}

TEST(OutputBacklog, AFullBacklogHoldsTheReaderOnlyUntilTheHandlerTakesOrLeaves) {
    ForwardStats stats;
    OutputBacklog backlog(8, &stats);
    EXPECT_TRUE(backlog.append("12345678"));
    // At the bound the reader waits for the handler's next take.
    std::thread reader([&] { EXPECT_TRUE(backlog.append("9")); });
    EXPECT_EQ(take_all(backlog), "12345678");
    reader.join();
    EXPECT_EQ(take_all(backlog), "9");

    // A handler that has gone never holds the reader, full or not.
    EXPECT_TRUE(backlog.append("12345678"));
    // Abandoning drops the 8 waiting bytes, and from then on append returns false at once instead
    // of blocking.
    backlog.abandon();
    EXPECT_EQ(stats.waiting.load(), 0u);
    std::thread late([&] { EXPECT_FALSE(backlog.append("more")); });
    late.join();
}

TEST(ForwardStream, AHandlerThatFellBehindCatchesUpAndTheStoresEndAsLineByLine) {
    // The window holds the first line until the whole output has been read,
    // so the rest reaches the handler in one hand-over, the case where lines
    // that later ones push out of a store skip it.
    struct Reader final : platform::PipeReader {
        ScriptedReader inner;
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
        explicit Reader(std::string text) : inner(std::move(text), 4096) {}
        Result<std::size_t> read(std::span<char> buffer) override {
            auto n = inner.read(buffer);
            if (n && *n == 0) {
                // The flag changes under the mutex that the window waits with, so the wake-up
                // cannot fall between its test of the flag and its sleep.
                std::lock_guard lock(mutex);
                ended = true;
                cv.notify_all();
            }
            return n;
        }
    };
    struct Window final : EventSink {
        Reader& reader;
        std::vector<std::string> lines;
        explicit Window(Reader& r) : reader(r) {}
        void emit(std::string_view, const nlohmann::ordered_json& payload) override {
            // Only the first line waits, as lines is empty just once. The wait ends only when the
            // pipe has been read to its end, so the whole text, about 269 kB, must fit in what
            // forward_stream lets wait; otherwise reader and handler would block each other.
            if (lines.empty()) {
                std::unique_lock lock(reader.mutex);
                reader.cv.wait(lock, [&] { return reader.ended; });
            }
            lines.push_back(payload["line"].get<std::string>());
        }
    };
    std::vector<std::string> all, diagnostic;
    std::string text;
    for (int i = 0; i < 25'000; ++i) {
        // One line in 20 is a stack frame, which makes 1,250 diagnostic lines, more than the 600
        // their ring keeps. Both rings therefore overflow.
        all.push_back(i % 20 == 0 ? "\tat frame" + std::to_string(i) : "line " + std::to_string(i));
        if (i % 20 == 0) diagnostic.push_back(all.back());
        text += all.back() + "\n";
    }
    Reader pipe(text);
    Window window(pipe);
    ManualClock clock;
    auto buffers = std::make_shared<logs::LogBuffers>();
    JvmOutputContext context(window, clock, "vellmoor", buffers);
    ForwardStats stats;
    forward_stream(pipe, Stream::Stdout, context, nullptr, &stats);

    // Proves that the handler really fell behind. Without this check the test could pass with
    // lines handled one at a time and never reach the case it is about.
    EXPECT_GT(stats.peak_waiting.load(), text.size() / 2);
    EXPECT_EQ(window.lines, all);
    // Needs at least n elements in v, so the number of lines generated above must stay larger than
    // each store's capacity.
    auto last = [](const std::vector<std::string>& v, std::size_t n) {
        return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
    };
    EXPECT_EQ(context.tail_lines.snapshot(), last(all, kTailLines));
    EXPECT_EQ(context.diagnostic_lines.snapshot(), last(diagnostic, kDiagnosticLines));
    std::vector<std::string> kept;
    for (const auto& record : buffers->game_records("vellmoor")) kept.push_back(record.line);
    EXPECT_EQ(kept, last(all, logs::kGameBufferCapacity));
}

TEST(ForwardStream, AHandlerThatFailsLeavesThePipeDrainedToItsEnd) {
    // A window that throws on the first line: the reader still reads the
    // pipe to its end, so the game is not left writing into a full pipe.
    struct Throwing final : EventSink {
        void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("gone"); }
    } sink;
    ManualClock clock;
    JvmOutputContext context(sink, clock, "vellmoor", nullptr);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    ScriptedReader pipe(text, 4096);
    // The handler's exception reaches the caller of forward_stream, but only after the pipe has
    // been drained.
    EXPECT_THROW(forward_stream(pipe, Stream::Stdout, context, nullptr), std::runtime_error);
    char rest[16];
    const auto more = pipe.read(std::span(rest));
    ASSERT_TRUE(more);
    // A successful read of 0 bytes means the end of the pipe, so nothing was left unread.
    EXPECT_EQ(*more, 0u);
}

TEST(DecodeOutputLine, ReplacesEachInvalidSequence) {
    EXPECT_EQ(decode_output_line("ok"), "ok");
    EXPECT_EQ(decode_output_line("a\xFF"
                                 "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement.
    EXPECT_EQ(decode_output_line("\xE2\x82"
                                 "x"),
              "\xEF\xBF\xBD"
              "x");
    // The decoder for whole texts keeps the line feeds, and the broken sequence started by E9 does
    // not swallow the one after it.
    EXPECT_EQ(decode_console_text("l1\n\xE9\n"), "l1\n\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace tolvan::runtime::launch
