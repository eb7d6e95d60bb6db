// Every log target the program's sources use, checked against the scheme of
// core/log.hpp: a `TOLVAN_LOG` directive written from this table reaches every
// line of the module it names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tolvan::log::testing {
namespace {

namespace fs = std::filesystem;

// The targets in use, with the modules that write them. A new module adds its
// row here; a row no source uses any more is removed.
const std::set<std::string> kTargets = {
    "tolvan_launcher_lib",  // process entry, set-up, panics
    "tolvan_launcher_lib::api",
    "tolvan_launcher_lib::api::clock_skew",
    "tolvan_launcher_lib::auth",
    "tolvan_launcher_lib::content_root",
    "tolvan_launcher_lib::crash",
    "tolvan_launcher_lib::discord_rp",
    "tolvan_launcher_lib::download",
    "tolvan_launcher_lib::download::delta",
    "tolvan_launcher_lib::ecran",
    "tolvan_launcher_lib::ecran::windows_impl",  // the game window's size lines
    "tolvan_launcher_lib::error",
    "tolvan_launcher_lib::ipc",
    "tolvan_launcher_lib::logs",
    "tolvan_launcher_lib::logs::cleanup",
    "tolvan_launcher_lib::manifest",
    "tolvan_launcher_lib::migration",
    "tolvan_launcher_lib::migration::legacy",
    "tolvan_launcher_lib::net",
    "tolvan_launcher_lib::platform::single_instance",
    "tolvan_launcher_lib::platform::url_opener",
    "tolvan_launcher_lib::presence",
    "tolvan_launcher_lib::presence::idle",
    "tolvan_launcher_lib::realtime",
    "tolvan_launcher_lib::runtime::active",
    "tolvan_launcher_lib::runtime::install_control",
    "tolvan_launcher_lib::runtime::java",
    "tolvan_launcher_lib::runtime::jvm_classic",  // install and launch of a build
    "tolvan_launcher_lib::runtime::persisted_session",
    "tolvan_launcher_lib::runtime::preparation",
    "tolvan_launcher_lib::runtime::reattach",
    "tolvan_launcher_lib::runtime::retrait",  // removal of refused files
    "tolvan_launcher_lib::runtime::session",
    "tolvan_launcher_lib::security::tls_pinning",
    "tolvan_launcher_lib::self_update",
    "tolvan_launcher_lib::shell",
    "tolvan_launcher_lib::shell::page",  // the page's own warnings and errors
    "tolvan_launcher_lib::social",
    "tolvan_launcher_lib::startup",
    "tolvan_launcher_lib::store",
    "tolvan_launcher_lib::update_checker",
    "tolvan_launcher_lib::updater",
    "tolvan::oauth",       // fixed target of the sign-in flow
    "tolvan::secret_box",  // fixed target of the secret box
};

bool follows_scheme(const std::string& target) {
    static const std::regex scheme(R"(tolvan_launcher_lib(::[a-z][a-z0-9_]*)*)");
    return std::regex_match(target, scheme) || target == "tolvan::oauth" || target == "tolvan::secret_box";
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Target texts the sources hand to the facade: a literal first argument of a
// log call, or a literal given to a constant whose name says it is a target.
std::map<std::string, std::string> targets_in_sources() {
    static const std::regex call(R"re(log::(?:error|warn|info|debug|trace)\(\s*"([^"]*)")re");
    static const std::regex constant(
        R"re(constexpr\s+(?:const\s+)?(?:std::string_view|const\s+char\s*\*|char\s+const\s*\*)\s+(\w*[Tt]arget\w*)\s*=\s*"([^"]*)")re");
    std::map<std::string, std::string> found;  // target -> one file that uses it
    for (const char* top : {"src", "tools"}) {
        const fs::path root = fs::path(TOLVAN_TEST_SOURCE_DIR) / top;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            const std::string text = read_all(entry.path());
            const std::string where = fs::relative(entry.path(), TOLVAN_TEST_SOURCE_DIR).string();
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
                found.emplace((*it)[1].str(), where);
            for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it)
                found.emplace((*it)[2].str(), where);
        }
    }
    return found;
}

TEST(LogTargets, TheTableFollowsTheScheme) {
    for (const auto& target : kTargets) EXPECT_TRUE(follows_scheme(target)) << target;
}

TEST(LogTargets, EverySourceTargetIsInTheTable) {
    const auto found = targets_in_sources();
    ASSERT_GT(found.size(), 20u) << "the scan found almost no log call: has the facade's spelling changed?";
    for (const auto& [target, where] : found) {
        SCOPED_TRACE(where);
        EXPECT_TRUE(follows_scheme(target)) << '"' << target << "\" does not follow the scheme of core/log.hpp";
        EXPECT_TRUE(kTargets.contains(target)) << '"' << target << "\" is missing from the table";
    }
    for (const auto& target : kTargets)
        EXPECT_TRUE(found.contains(target)) << '"' << target << "\" is in the table but no source uses it";
}

}  // namespace
}  // namespace tolvan::log::testing
