// What a build and its game leave for the launcher to read, on any bytes: the
// downloaded asset index, the Java runtime provider's listing, the game's
// options.txt and vlcore.cfg (patched before every start), the manifest's
// argument templates, and the crash report, JVM fatal error log and log journal
// a crash leaves behind. The first byte picks the reader.
// Nothing may crash; a patched file needs no second patch; an asset object
// whose hash passes the check lands at "<hh>/<hash>"; a crash excerpt keeps
// no known value planted at a \x01 byte, and a crash cause serialises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "crash/cause.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "net/http_client.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/java/adoptium_source.hpp"
#include "runtime/java/jvm_pool.hpp"
#include "runtime/launch/options_patch.hpp"
#include "runtime/launch/templates.hpp"

namespace {

using namespace tolvan;

constexpr std::string_view kSecret = "Sx9sessionTokenValue42";

void asset_index(std::string_view text) {
    auto index = runtime::install::parse_asset_index(text);
    // A member the plain reader does not take sends the same index to the
    // tree reader, which ignores that member: both must read it alike.
    if (const auto brace = text.find_first_not_of(" \t\r\n"); brace != std::string_view::npos && text[brace] == '{') {
        std::string tree(text);
        tree.insert(brace + 1, "\"read-by-the-tree\": 0, ");
        const auto through_tree = runtime::install::parse_asset_index(tree);
        FUZZ_CHECK(through_tree.has_value() == index.has_value(), "the plain index reads otherwise than the tree");
        if (index && through_tree) {
            bool same = index->objects.size() == through_tree->objects.size();
            for (auto a = index->objects.cbegin(), b = through_tree->objects.cbegin();
                 same && a != index->objects.cend(); ++a, ++b)
                same = a->first == b->first && a->second.hash == b->second.hash && a->second.size == b->second.size;
            FUZZ_CHECK(same, "the plain index holds other objects than the tree");
        }
    }
    if (!index) return;
    for (const auto& [name, object] : index->objects) {
        if (!runtime::install::is_hex_hash(object.hash) || object.hash.size() < 2) continue;
        const std::string rel = runtime::install::asset_object_rel_path(object.hash);
        FUZZ_CHECK(rel == object.hash.substr(0, 2) + "/" + object.hash, "an asset object lands elsewhere");
        const std::string remote =
            runtime::install::asset_object_download_path("https://files.example/objects/", object.hash);
        FUZZ_CHECK(remote.ends_with("/" + rel), "an asset object is fetched from elsewhere");
    }
}

// Answers every request with the input as a 200 body.
class ListingHost final : public net::HttpClient {
public:
    explicit ListingHost(std::string_view body) : m_body(body) {}
    Result<net::Response> send(const net::Request&, std::stop_token) override {
        net::Response response;
        response.status = 200;
        response.body = std::string(m_body);
        return response;
    }
    Result<net::Response> send_streaming(const net::Request&, net::BodySink&, std::stop_token) override {
        return fail(error::internal("not streamed here"));
    }

private:
    std::string_view m_body;
};

void runtime_listing(std::string_view text) {
    ListingHost host(text);
    auto package = runtime::java::adoptium_latest_package(host, "https://api.adoptium.example/", {}, 17);
    if (!package) return;
    FUZZ_CHECK(package->link.ends_with("tar.gz"), "a runtime package that is not a tar.gz was picked");
    (void)runtime::java::check_provider_url(package->link);
}

void options(std::string_view text) {
    const std::uint32_t width = 854, height = 480;
    auto patched = runtime::launch::patched_options(text, width, height);
    if (!patched) return;
    FUZZ_CHECK(!runtime::launch::patched_options(*patched, width, height), "a patched options.txt is patched again");
}

void environment(std::string_view text, bool beta) {
    const std::string target = runtime::launch::environment_for_branch(beta ? " Beta " : "stable");
    bool found = false;
    auto patched = runtime::launch::patched_environment(text, target, found);
    if (!patched) return;
    FUZZ_CHECK(found, "vlcore.cfg changed without an environment line");
    bool again_found = false;
    FUZZ_CHECK(!runtime::launch::patched_environment(*patched, target, again_found) && again_found,
               "a patched vlcore.cfg is patched again");
    FUZZ_CHECK(tolvan::split_lines(*patched).size() == tolvan::split_lines(text).size(),
               "patching vlcore.cfg changed its number of lines");
}

// The first line names variables ("name=value" separated by tabs), the other
// lines are templates.
void templates(std::string_view text) {
    const auto lines = tolvan::split_lines(text);
    runtime::launch::LaunchVariables variables;
    for (std::string_view rest = lines.front(); !rest.empty();) {
        const auto end = rest.find('\t');
        const auto pair = rest.substr(0, end);
        const auto eq = pair.find('=');
        variables[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::vector<std::string> args(lines.begin() + 1, lines.end());
    const auto expanded = runtime::launch::expand_args(args, {}, variables);
    FUZZ_CHECK(expanded.size() == args.size(), "an argument template was lost or added");
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].find_first_of("${") == std::string::npos)
            FUZZ_CHECK(expanded[i] == args[i], "a template without a variable changed");
    (void)runtime::launch::has_server_arg(expanded);
}

std::size_t line_count(std::string_view text) {
    std::size_t n = text.empty() ? 0 : 1;
    for (char c : text) n += c == '\n';
    return n;
}

// The launcher reads these files decoded (bytes that are not UTF-8 become
// U+FFFD), as here.
void crash_texts(std::string_view input, unsigned pick) {
    std::string text;
    for (char c : lossy_utf8(input)) {
        if (c == '\x01') text += kSecret;
        else text += c;
    }
    const std::vector<std::string> known{std::string(kSecret)};
    const auto kind = static_cast<crash::cause::TextKind>(pick % 3);
    const std::string excerpt = crash::cause::stack_excerpt(text, kind, known, "/home/joueur");
    FUZZ_CHECK(excerpt.find(kSecret) == std::string::npos, "a known value survived in a crash excerpt");
    FUZZ_CHECK(line_count(excerpt) <= 60, "a crash excerpt holds more than its lines");

    std::optional<std::string> report, hs_err, journal;
    (pick % 3 == 0 ? report : pick % 3 == 1 ? hs_err : journal) = text;
    if (auto cause = crash::cause::classify(report, hs_err, journal, "/home/joueur"))
        (void)crash::to_json(*cause).dump(-1, ' ', true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: asset_index(text); break;
        case 1: options(text); break;
        case 2: environment(text, data[0] & 0x40); break;
        case 3: templates(text); break;
        case 4: crash_texts(text, data[0] / 6); break;
        default: runtime_listing(text); break;
    }
    return 0;
}
