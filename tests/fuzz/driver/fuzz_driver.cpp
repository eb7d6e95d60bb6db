// A small deterministic mutation fuzzer for the harnesses in tests/fuzz.
//
// Each harness defines the usual entry point
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// and links this driver. The driver runs every seed of the corpus once (the
// inputs that once failed stay there), then mutates seeds with a seeded random
// generator until the budget is spent. A finding (a sanitizer report, an
// escaped exception, an input running longer than the hang limit, a harness
// assertion) writes the input to <artifacts>/crash-<hash> and ends the process
// with a non-zero status.
//
//   fuzz_<name> [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N]
//               [-dict=FILE] [-artifact_prefix=DIR/] [-timeout=S] PATH...
//
// PATH is a corpus folder or one input file. With files only and no budget,
// the files are run once each (to replay a finding).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Steady = std::chrono::steady_clock;

struct Options {
    std::uint64_t runs = 0;     // 0: no limit
    double max_total_time = 0;  // seconds; 0: no limit
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    double timeout = 20;  // seconds for one input
    std::string dict;
    std::string artifact_prefix = "./";
    std::vector<std::string> paths;
};

// The input being run, for the death callback and the hang watchdog.
Bytes g_current;
std::string g_artifact_prefix = "./";
std::atomic<std::int64_t> g_run_started_ns{0};

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 1469598103934665603ULL;
    for (auto b : bytes) h = (h ^ b) * 1099511628211ULL;
    return h;
}

// Async-signal-safe enough for a process about to end: plain write(2).
void save_current(const char* why) {
    char name[64];
    std::snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(fnv1a(g_current)));
    const std::string path = g_artifact_prefix + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (!g_current.empty()) std::fwrite(g_current.data(), 1, g_current.size(), f);
        std::fclose(f);
    }
    std::fprintf(stderr, "==fuzz== %s; input (%zu bytes) written to %s\n", why, g_current.size(), path.c_str());
}

void on_death() { save_current("sanitizer finding"); }

void on_signal(int sig) {
    save_current(sig == SIGABRT ? "harness check failed" : "fatal signal");
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every record is built and handed to a sink, as in the program, but not
// written anywhere: the log lines about outside input are part of what runs.
class DiscardSink final : public tolvan::log::Sink {
public:
    void write(const tolvan::log::Record& record) override {
        std::size_t n = record.message.size();
        for (const auto& field : record.fields) n += field.key.size() + field.value().size();
        m_bytes.fetch_add(n, std::memory_order_relaxed);
    }

private:
    std::atomic<std::size_t> m_bytes{0};
};

[[noreturn]] void finding(const char* why) {
    save_current(why);
    std::_Exit(77);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

void run_one(const Bytes& input) {
    g_current = input;
    g_run_started_ns.store(now_ns());
    try {
        LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "==fuzz== exception escaped the reader: %s\n", e.what());
        finding("escaped exception");
    } catch (...) {
        finding("escaped exception");
    }
    g_run_started_ns.store(0);
}

bool read_file(const fs::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Dictionary lines: "text" with \\, \" and \xNN escapes; other lines ignored.
std::vector<Bytes> read_dict(const std::string& path) {
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read the dictionary %s\n", path.c_str());
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (open == std::string::npos || close <= open) continue;
        Bytes token;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                const char e = line[++i];
                if (e == 'x' && i + 2 < close) {
                    token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    token.push_back(static_cast<std::uint8_t>(e));
                }
            } else {
                token.push_back(static_cast<std::uint8_t>(line[i]));
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Bytes> dict)
        : m_rng(seed), m_max_len(max_len), m_dict(std::move(dict)) {}

    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng);
    }

    Bytes mutate(const Bytes& base, const std::vector<Bytes>& pool) {
        Bytes out = base;
        const std::size_t steps = 1 + below(below(8) + 1);
        for (std::size_t s = 0; s < steps; ++s) step(out, pool);
        if (out.size() > m_max_len) out.resize(m_max_len);
        return out;
    }

private:
    void step(Bytes& b, const std::vector<Bytes>& pool) {
        static constexpr std::array<std::uint8_t, 18> kInteresting = {
            0x00, 0x01, 0x7f, 0x80, 0xff, 0xc0, 0xe0, 0xf0, 0xf8, '"', '\\', '/', '%', '\n', '.', ':', '{', '['};
        static constexpr std::array<const char*, 14> kNumbers = {"0",
                                                                 "-1",
                                                                 "-0",
                                                                 "1e400",
                                                                 "-1e400",
                                                                 "4294967295",
                                                                 "4294967296",
                                                                 "18446744073709551615",
                                                                 "18446744073709551616",
                                                                 "-9223372036854775809",
                                                                 "9223372036854775807",
                                                                 "0.0000001e-400",
                                                                 "1E+2",
                                                                 "99999999999999999999999999999"};
        switch (below(12)) {
            case 0:  // flip a bit
                if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:  // any byte
                if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(below(256));
                break;
            case 2:  // a byte readers care about
                if (!b.empty()) b[below(b.size())] = kInteresting[below(kInteresting.size())];
                break;
            case 3: {  // insert random bytes
                const std::size_t at = below(b.size() + 1);
                const std::size_t n = 1 + below(8);
                Bytes ins(n);
                for (auto& x : ins) x = static_cast<std::uint8_t>(below(256));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
                break;
            }
            case 4: {  // erase a run
                if (b.empty()) break;
                const std::size_t at = below(b.size());
                const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 16));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 5: {  // repeat a run
                if (b.empty()) break;
                const std::size_t at = below(b.size());
                const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 32));
                const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                b.begin() + static_cast<std::ptrdiff_t>(at + n));
                const std::size_t times = 1 + below(below(64) + 1);
                const std::size_t to = below(b.size() + 1);
                for (std::size_t t = 0; t < times && b.size() < m_max_len; ++t)
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), run.begin(), run.end());
                break;
            }
            case 6:
            case 7: {  // a dictionary token, inserted or written over
                if (m_dict.empty()) break;
                const Bytes& token = m_dict[below(m_dict.size())];
                const std::size_t at = below(b.size() + 1);
                if (below(2) == 0 || at + token.size() > b.size()) {
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
                } else {
                    std::copy(token.begin(), token.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            }
            case 8: {  // splice a run of another input in
                if (pool.empty()) break;
                const Bytes& other = pool[below(pool.size())];
                if (other.empty()) break;
                const std::size_t from = below(other.size());
                const std::size_t n = 1 + below(other.size() - from);
                const std::size_t at = below(b.size() + 1);
                const std::size_t cut = below(2) ? std::min(n, b.size() - at) : 0;
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + cut));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            case 9: {  // replace a run of digits with an edge number
                std::vector<std::size_t> starts;
                for (std::size_t i = 0; i < b.size(); ++i)
                    if (b[i] >= '0' && b[i] <= '9' && (i == 0 || b[i - 1] < '0' || b[i - 1] > '9')) starts.push_back(i);
                if (starts.empty()) break;
                const std::size_t at = starts[below(starts.size())];
                std::size_t end = at;
                while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
                const std::string number = kNumbers[below(kNumbers.size())];
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), number.begin(), number.end());
                break;
            }
            case 10:  // cut the end off
                if (!b.empty()) b.resize(below(b.size()));
                break;
            default: {  // swap two bytes
                if (b.size() < 2) break;
                std::swap(b[below(b.size())], b[below(b.size())]);
                break;
            }
        }
    }

    std::mt19937_64 m_rng;
    std::size_t m_max_len;
    std::vector<Bytes> m_dict;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("-") + name + "=";
            return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* runs = value("runs")) o.runs = std::strtoull(runs, nullptr, 10);
        else if (const char* total = value("max_total_time")) o.max_total_time = std::strtod(total, nullptr);
        else if (const char* seed = value("seed")) o.seed = std::strtoull(seed, nullptr, 10);
        else if (const char* max_len = value("max_len")) o.max_len = std::strtoull(max_len, nullptr, 10);
        else if (const char* timeout = value("timeout")) o.timeout = std::strtod(timeout, nullptr);
        else if (const char* dict = value("dict")) o.dict = dict;
        else if (const char* prefix = value("artifact_prefix")) o.artifact_prefix = prefix;
        else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return false;
        } else o.paths.push_back(arg);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o) || o.paths.empty()) {
        std::fprintf(stderr,
                     "usage: %s [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N] [-timeout=S] [-dict=FILE] "
                     "[-artifact_prefix=DIR/] PATH...\n",
                     argv[0]);
        return 2;
    }
    g_artifact_prefix = o.artifact_prefix;
    tolvan::log::install(*tolvan::log::Filter::parse("trace"), {std::make_shared<DiscardSink>()});
    __sanitizer_set_death_callback(on_death);
    // The sanitizer reports segmentation faults itself (and then calls
    // on_death); a harness's own check aborts.
    std::signal(SIGABRT, on_signal);

    // Seeds, in a stable order so a run is repeatable.
    std::vector<Bytes> seeds;
    bool only_files = true;
    for (const auto& p : o.paths) {
        std::vector<fs::path> files;
        if (fs::is_directory(p)) {
            only_files = false;
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.emplace_back(p);
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            Bytes b;
            if (!read_file(f, b)) {
                std::fprintf(stderr, "cannot read %s\n", f.c_str());
                return 2;
            }
            seeds.push_back(std::move(b));
        }
    }
    if (seeds.empty()) seeds.emplace_back();

    // Watchdog: an input that runs longer than the limit is a finding (a hang
    // on outside input is a fault as much as a crash).
    std::thread([timeout = o.timeout] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const auto started = g_run_started_ns.load();
            if (started != 0 && static_cast<double>(now_ns() - started) / 1e9 > timeout) {
                std::fprintf(stderr, "==fuzz== one input ran longer than %.0f s\n", timeout);
                finding("hang");
            }
        }
    }).detach();

    const auto started = Steady::now();
    std::uint64_t runs = 0;
    for (const auto& s : seeds) {
        run_one(s);
        ++runs;
    }
    if (only_files && o.runs == 0 && o.max_total_time == 0) {
        std::fprintf(stderr, "==fuzz== %llu inputs run, no finding\n", static_cast<unsigned long long>(runs));
        return 0;
    }

    Mutator mutator(o.seed, o.max_len, o.dict.empty() ? std::vector<Bytes>{} : read_dict(o.dict));
    // Recent mutants are mutated again now and then, for deeper changes.
    std::vector<Bytes> recent;
    std::size_t recent_next = 0;
    constexpr std::size_t kRecent = 64;
    auto elapsed = [&] { return std::chrono::duration<double>(Steady::now() - started).count(); };
    while ((o.runs == 0 || runs < o.runs) && (o.max_total_time == 0 || elapsed() < o.max_total_time)) {
        const bool from_recent = !recent.empty() && mutator.below(4) == 0;
        const Bytes& base = from_recent ? recent[mutator.below(recent.size())] : seeds[mutator.below(seeds.size())];
        Bytes input = mutator.mutate(base, seeds);
        run_one(input);
        ++runs;
        if (recent.size() < kRecent) recent.push_back(std::move(input));
        else recent[recent_next++ % kRecent] = std::move(input);
        if (o.runs == 0 && o.max_total_time == 0) break;  // a folder without a budget: seeds and one run
    }
    std::fprintf(stderr, "==fuzz== %s: %llu runs in %.0f s (%zu seeds), no finding\n",
                 fs::path(argv[0]).filename().c_str(), static_cast<unsigned long long>(runs), elapsed(), seeds.size());
    return 0;
}
