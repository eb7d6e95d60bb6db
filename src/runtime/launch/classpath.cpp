/*
 * Turns a version manifest into the class path arguments for the Java machine. One step lists the
 * jars under the game folder, another refuses the launch when some are not on disk, and the last
 * writes the arguments in the form the Java version can take. From Java 9 on that is a plain -cp
 * value, or an argument file when the value is too long for Linux; below 9 it is a small jar whose
 * manifest names the real entries. The steps share no state beyond the entry list, whose order is
 * kept throughout.
 */
#include "runtime/launch/classpath.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/launch/launch_refusal.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";
// Above this length build_classpath_args logs a warning; the arguments stay the same.
constexpr std::size_t kLongClasspathBytes = 24'000;
// The longest argument Linux takes, its NUL included (MAX_ARG_STRLEN): a
// longer one fails the spawn with E2BIG.
constexpr std::size_t kLongestArgumentBytes = 131'072;
constexpr const char* kReinstallHint =
    "Va dans les réglages du jeu, onglet « Installation », et clique sur « Réinstaller ».";

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Looks at the path itself without following links, so a symbolic link does not count even when it
// leads to a regular file. A status error counts as not present.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(status);
}

// Shortens an entry for messages by dropping the game folder. The comparison goes by whole
// components: with /g/inst as the folder, /g/inst/libs/a.jar becomes libs/a.jar, while
// /g/inst2/a.jar is shown in full.
std::string shown_entry(const fs::path& entry, const fs::path& game_dir) {
    const auto base = game_dir.lexically_normal();
    const auto normal = entry.lexically_normal();
    auto b = base.begin();
    auto e = normal.begin();
    for (; b != base.end() && e != normal.end() && *b == *e; ++b, ++e) {}
    // A trailing empty component of the base ("dir/") does not count.
    if (b != base.end() && !b->empty()) return slashes(entry.string());
    fs::path rel;
    for (; e != normal.end(); ++e) rel /= *e;
    return slashes(rel.string());
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// Writes a jar holding nothing but the manifest. It is built under a temporary name in the same
// folder and then renamed, so a failure midway leaves the previous jar intact; the shared folder
// keeps the rename within one file system.
Result<void> write_manifest_jar(const fs::path& jar, const std::string& manifest_text) {
    const auto tmp = jar.parent_path() / (jar.filename().string() + ".tmp-" + std::to_string(::getpid()));
    struct archive* a = archive_write_new();
    if (!a) return fail(error::runtime("classpath jar create: out of memory"));
    auto fail_with = [&](const char* prefix) {
        // The text belongs to the archive object, so it is copied before that object is freed.
        std::string reason = archive_error_string(a) ? archive_error_string(a) : "unknown error";
        archive_write_free(a);
        std::error_code ec;
        fs::remove(tmp, ec);
        return fail(error::runtime(std::string(prefix) + reason));
    };
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK)
        return fail_with("classpath jar create: ");
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "META-INF/MANIFEST.MF");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(manifest_text.size()));
    // A fixed time stamp: the same build gives the same bytes.
    archive_entry_set_mtime(entry, 315532800, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
        archive_entry_free(entry);
        return fail_with("classpath jar manifest start: ");
    }
    archive_entry_free(entry);
    // A short count is a failure too: a manifest cut off here would name fewer entries.
    if (archive_write_data(a, manifest_text.data(), manifest_text.size()) !=
        static_cast<la_ssize_t>(manifest_text.size()))
        return fail_with("classpath jar manifest write: ");
    // Closing writes the zip's central directory, without which the jar cannot be read, so its
    // result is checked before the rename.
    if (archive_write_close(a) != ARCHIVE_OK) return fail_with("classpath jar finish: ");
    archive_write_free(a);
    std::error_code ec;
    fs::rename(tmp, jar, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(error::runtime("classpath jar finish: " + ec.message()));
    }
    return {};
}

// The text in double quotes as the JDK's argument files read it: inside
// quotes a backslash escapes the next character, and the control characters
// a line could not hold are written as their escapes.
std::string argument_file_quoted(std::string_view text) {
    // For example, /g/my "x"/a.jar becomes "/g/my \"x\"/a.jar": the quotes keep the space from
    // splitting the argument.
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\f': out += "\\f"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

// The client jar comes first and the libraries follow in manifest order. Java takes a class from
// the first entry that has it, so changing the order can change which copy is loaded. Duplicates
// are kept, and a path that safe_join refuses ends the whole call.
Result<std::vector<fs::path>> classpath_entries(const fs::path& game_dir, const manifest::VersionManifest& manifest) {
    std::vector<fs::path> entries;
    if (manifest.client_jar) entries.push_back(TRY(safe_join(game_dir, manifest.client_jar->path)));
    std::uint64_t kept = 0;
    std::uint64_t set_aside = 0;
    for (const auto& library : manifest.libraries) {
        if (runtime::install::is_foreign_native(library.path, library.natives)) {
            ++set_aside;
            continue;
        }
        const auto p = slashes(library.path);
        // Backslashes were turned into slashes for this test, so "libs\a.jar" passes like
        // "libs/a.jar". Libraries dropped here enter neither counter: with 40 in total, 30 kept
        // and 3 set aside, the other 7 were dropped by this line.
        if (!((p.size() >= 5 && p.starts_with("libs/")) || p == "minecraft.jar")) continue;
        entries.push_back(TRY(safe_join(game_dir, library.path)));
        ++kept;
    }
    log::info(kTarget, "classpath: filtered libraries to libs/ + minecraft.jar (match legacy)",
              {{"lib_cp_count", kept}, {"lib_cp_ecartes", set_aside}, {"total_libraries", manifest.libraries.size()}});
    return entries;
}

// Java skips missing class path entries without a word and fails later on a class it cannot find,
// so the launch is refused here instead. An empty list and a list with nothing on disk get a
// general message; a partial loss names the files.
Result<void> check_classpath_present(const std::vector<fs::path>& entries, const fs::path& game_dir) {
    const std::string message_missing =
        std::string("Les fichiers du jeu sont introuvables sur ton disque. ") + kReinstallHint;
    const std::string not_ours = " (ce n'est pas un défaut de RetroFuturaBootstrap)";
    if (entries.empty()) {
        return fail(launch_refusal(
            "game_files_missing", message_missing,
            "classpath vide : aucune entrée à remettre à la machine Java pour " + game_dir.string() + not_ours));
    }
    // Points into the caller's list, which must stay unchanged while these are in use.
    std::vector<const fs::path*> absent;
    for (const auto& e : entries)
        if (!is_plain_file(e)) absent.push_back(&e);
    if (absent.empty()) return {};
    if (absent.size() == entries.size()) {
        return fail(launch_refusal("game_files_missing", message_missing,
                                   fmt::format("classpath introuvable sur le disque : aucune des {} entrées n'existe "
                                               "sous {}{}",
                                               entries.size(), game_dir.string(), not_ours)));
    }
    const std::size_t n = absent.size();
    std::vector<std::string> shown;
    // The technical detail lists at most five paths and the player's message at most three names.
    // With 7 absent, that gives five paths, "(et 2 autre(s))", and three names followed by an
    // ellipsis.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) shown.push_back(shown_entry(*absent[i], game_dir));
    const std::string more = n > 5 ? fmt::format(" (et {} autre(s))", n - 5) : "";
    log::error(kTarget, "classpath: des entrees manquent sur le disque : refus de lancer",
               {{"absentes", n}, {"attendues", entries.size()}, {"fichiers", log::escape_control(join(shown, ", "))}});
    std::vector<std::string> names;
    // Three is below the limit of five above, so shown[i] exists for each index used here.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) {
        const auto slash = shown[i].rfind('/');
        names.push_back(slash == std::string::npos ? shown[i] : shown[i].substr(slash + 1));
    }
    const std::string ellipsis = n > names.size() ? "…" : "";
    return fail(launch_refusal(
        "game_files_missing", "Des fichiers du jeu manquent (" + join(names, ", ") + ellipsis + "). " + kReinstallHint,
        "fichier(s) du jeu manquant(s) : " + join(shown, ", ") + more +
            " : lancement refusé plutôt que de laisser la machine Java mourir sur une erreur illisible" + not_ours));
}

// A manifest that names no Java runtime counts as 8, which leads build_classpath_args to the jar
// form.
std::uint32_t classpath_java_major(const manifest::VersionManifest& manifest) {
    return manifest.runtime.java ? manifest.runtime.java->major : 8;
}

// Writes an entry as a Class-Path item relative to `base`, the folder of the jar, because Java
// resolves such items from the jar's own place. With base /g/inst/cache, the entry /g/inst/libs/a
// b.jar shares three components ("/", "g", "inst"), so one ".." is added and the result is
// ../libs/a%20b.jar. Components are compared as written, without resolving "..".
std::string classpath_jar_item(const fs::path& base, const fs::path& entry) {
    std::vector<fs::path> b(base.begin(), base.end());
    std::vector<fs::path> e(entry.begin(), entry.end());
    // "dir/" ends with an empty component that names nothing.
    if (!b.empty() && b.back().empty()) b.pop_back();
    std::size_t shared = 0;
    while (shared < b.size() && shared < e.size() && b[shared] == e[shared]) ++shared;
    std::string text;
    // With no common start, such as a relative path against an absolute one, no relative route can
    // be built and the entry is given whole.
    if (b.empty() || shared == 0) {
        text = entry.string();
    } else {
        fs::path rel;
        for (std::size_t i = shared; i < b.size(); ++i) rel /= "..";
        for (std::size_t i = shared; i < e.size(); ++i) rel /= e[i];
        text = rel.string();
    }
    text = slashes(std::move(text));
    std::string out;
    for (char c : text) {
        // Spaces separate the items of Class-Path, so one inside a path would split it in two.
        if (c == ' ') out += "%20";
        else out += c;
    }
    return out;
}

// Folds the value to the jar format's limit of 72 bytes per line. "Class-Path: " takes 12, leaving
// 60 for the first piece; a continuation line starts with one space, leaving 71. A value of 200
// bytes is cut into 60, 71 and 69. The reader drops that one leading space when joining, so a cut
// may fall anywhere, even inside a path.
std::string classpath_jar_manifest(std::string_view value) {
    std::string out = "Manifest-Version: 1.0\r\n";
    out += "Class-Path: ";
    out += value.substr(0, 60);
    out += "\r\n";
    for (std::size_t at = std::min<std::size_t>(60, value.size()); at < value.size(); at += 71) {
        out += ' ';
        out += value.substr(at, 71);
        out += "\r\n";
    }
    // The empty line closes the manifest's main section.
    out += "\r\n";
    return out;
}

// Returns the arguments for the command line together with the class path they stand for. With an
// argument file the second part is still the full joined value; with the jar it is the jar's path.
// Files the arguments refer to are written before returning, and a failed write returns an error
// instead of arguments.
Result<ClasspathArgs> build_classpath_args(const fs::path& game_dir, const std::vector<fs::path>& entries,
                                           std::uint32_t java_major) {
    if (java_major >= 9) {
        const auto old = game_dir / kOldClasspathArgsName;
        std::error_code ec;
        // Checks the name without following links, so a dangling link is removed as well. A failed
        // removal is just logged, because nothing reads the file any more.
        if (fs::exists(fs::symlink_status(old, ec))) {
            if (fs::remove(old, ec); !ec) {
                log::info(kTarget, "classpath: ancien fichier d'arguments retire (il n'est plus lu)");
            } else {
                log::warn(kTarget,
                          "classpath: ancien fichier d'arguments non retire — il n'est plus lu, mais il reste sur le "
                          "disque",
                          {{"error", ec.message()}});
            }
        }
        std::vector<std::string> texts;
        for (const auto& e : entries) texts.push_back(slashes(e.string()));
        std::string value = join(texts, ":");
        // The added byte is the closing NUL. A value of 131071 bytes fits exactly and stays on the
        // command line; one of 131072 goes to the file.
        if (value.size() + 1 > kLongestArgumentBytes) {
            // One argument cannot hold it: the JVM reads it from an argument
            // file, which has no such limit.
            const auto file = game_dir / kClasspathArgFileName;
            // The option goes into the file along with its value, so "@file" alone replaces both
            // arguments. Java reads such files from version 9 on, which is why this sits inside
            // the branch for 9 and above.
            TRY(write_file_atomically(file, "-cp " + argument_file_quoted(value) + "\n", FileAccess::KeepExisting,
                                      Durability::Content));
            log::info(kTarget, "classpath: fichier d'arguments (la ligne depasse le plafond Linux d'un argument)",
                      {{"java_major", java_major}, {"entries", entries.size()}, {"longueur", value.size()}});
            return ClasspathArgs{{"@" + file.string()}, value};
        }
        if (value.size() > kLongClasspathBytes) {
            log::warn(kTarget,
                      "classpath: la ligne approche le plafond Linux de 131072 octets par argument -- au-dela, "
                      "elle passe par un fichier d'arguments",
                      {{"longueur", value.size()}, {"seuil", kLongClasspathBytes}, {"entries", entries.size()}});
        }
        log::info(kTarget, "classpath: ligne de commande (provenance preservee, insensible a la page de code)",
                  {{"java_major", java_major}, {"entries", entries.size()}, {"longueur", value.size()}});
        return ClasspathArgs{{"-cp", value}, value};
    }

    const auto jar = game_dir / kClasspathJarName;
    std::error_code ec;
    fs::create_directories(jar.parent_path(), ec);
    if (ec) return fail(error::io("create " + jar.parent_path().string(), ec));
    std::vector<std::string> items;
    // The base must be the folder the jar is written to; with another one the relative items would
    // lead elsewhere.
    for (const auto& e : entries) items.push_back(classpath_jar_item(jar.parent_path(), e));
    TRY(write_manifest_jar(jar, classpath_jar_manifest(join(items, " "))));
    log::info(kTarget, "classpath: jar d'indirection (java 8, provenance repliee)",
              {{"java_major", java_major}, {"entries", entries.size()}});
    // The command line carries one short path however many entries there are, as Java finds the
    // rest through the jar's Class-Path.
    return ClasspathArgs{{"-cp", jar.string()}, jar.string()};
}

}  // namespace tolvan::runtime::launch
