/*
 * Asks a release endpoint for a newer version, decides whether this system can run it, and
 * downloads its package with the signature checked. `check` fills the endpoint template, fetches
 * the JSON description and turns it into a Release, which `download` then takes to fetch the bytes
 * and pass them to `verify_package`. Both requests go through `fetch`, which holds the rules on
 * bearer and redirects. The host probes read the libraries loaded in this process and feed the
 * defaults of UpdaterConfig, against which `unmet_need` weighs a release. The version helpers
 * serve both the release number and the library levels.
 */
#include "self_update/updater.hpp"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include <gnu/libc-version.h>
#include <link.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "net/redirects.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::self_update";
constexpr int kMaxRedirects = 5;
// Bounds the description twice: as the request's max_body and again in the sink of `check`, chunk
// by chunk.
constexpr std::uint64_t kMaxDescription = 1024 * 1024;
// The entry looked up under "platforms". It is fixed, while config.target and config.arch fill the
// endpoint URL and the package's file name, so a port to another platform has to change all of
// them together.
constexpr std::string_view kPlatformKey = "linux-x86_64";

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Only a whole run of decimal digits that fits 64 bits counts: "1024" gives 1024, while "1024 ",
// "+5" or a number too large gives none. None means an unknown total, not a failure; the caller
// still counts the bytes as they arrive.
std::optional<std::uint64_t> parse_length(const net::Headers& headers) {
    const auto value = net::find_header(headers, "Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, n);
    if (ec != std::errc() || ptr != end || value->empty()) return std::nullopt;
    return n;
}

std::string status_text(std::uint16_t status) {
    return "le serveur de mise à jour a répondu HTTP " + std::to_string(status);
}

// Why this system cannot run the program of a platform entry, or nothing
// when it can (or when the entry names no needs, as older releases do).
std::optional<std::string> unmet_need(const nlohmann::json& entry, const UpdaterConfig& config) {
    // The first unmet need is the one reported, in the order glibc, libstdc++, libraries. A need
    // that is present but malformed counts as unmet, so the release is held back rather than
    // offered on a guess.
    if (const auto glibc = entry.find("glibc"); glibc != entry.end()) {
        if (!glibc->is_string() || !valid_version(glibc->get<std::string>()))
            return "version de glibc illisible dans la description";
        if (!valid_version(config.glibc) || compare_versions(config.glibc, glibc->get<std::string>()) < 0)
            return "glibc " + glibc->get<std::string>() + " exigée, ce système a " + lossy_utf8(config.glibc);
    }
    if (const auto glibcxx = entry.find("glibcxx"); glibcxx != entry.end()) {
        if (!glibcxx->is_string() || !valid_version(glibcxx->get<std::string>()))
            return "version de libstdc++ illisible dans la description";
        // An empty config.glibcxx, which is what the probe returns when it finds no level, is not
        // a valid version and so fails any stated need. With "3.4.28" here and "3.4.30" asked, the
        // first two parts tie and 28 against 30 gives -1: unmet.
        if (!valid_version(config.glibcxx) || compare_versions(config.glibcxx, glibcxx->get<std::string>()) < 0)
            return "libstdc++ GLIBCXX_" + glibcxx->get<std::string>() + " exigée, ce système a " +
                   (valid_version(config.glibcxx) ? "GLIBCXX_" + config.glibcxx
                                                  : std::string("une libstdc++ illisible"));
    }
    if (const auto needs = entry.find("needs"); needs != entry.end()) {
        if (!needs->is_array()) return "liste de bibliothèques illisible dans la description";
        for (const auto& soname : *needs) {
            if (!soname.is_string()) return "liste de bibliothèques illisible dans la description";
            const auto name = soname.get<std::string>();
            // An unset has_library counts every named library as absent. The name comes from the
            // description, so it is cut to 128 bytes, and the cut is made before lossy_utf8 so
            // that a character split by it still goes through the conversion.
            if (!config.has_library || !config.has_library(name))
                return "bibliothèque absente de ce système : " + lossy_utf8(name.substr(0, 128));
        }
    }
    return std::nullopt;
}

}  // namespace

// Asks the glibc loaded at run time, not the headers the program was compiled with, which may be
// of another version.
std::string host_glibc_version() { return gnu_get_libc_version(); }

namespace {

// Raises `newest` to the newest GLIBCXX_ level a loaded libstdc++ defines,
// read from its version definitions (DT_VERDEF) in memory: the file on disk
// may have been replaced since it was loaded.
void read_glibcxx_levels(const dl_phdr_info& info, std::string& newest) {
    // The segment's p_vaddr is relative to where the library was loaded, so dlpi_addr is added to
    // reach it in memory.
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i)
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    if (!dynamic) return;
    ElfW(Addr) strtab = 0, verdef = 0;
    ElfW(Xword) strsz = 0, count = 0;
    // The tags may come in any order, so all are gathered before any address is used. When
    // DT_VERDEFNUM is missing, count stays 0 and the walk below reads nothing.
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        else if (d->d_tag == DT_STRSZ) strsz = d->d_un.d_val;
        else if (d->d_tag == DT_VERDEF) verdef = d->d_un.d_ptr;
        else if (d->d_tag == DT_VERDEFNUM) count = d->d_un.d_val;
    }
    if (!strtab || !strsz || !verdef) return;
    // ld.so relocates some of these addresses in place (the string table)
    // and leaves others as offsets from the load address.
    const auto at = [&](ElfW(Addr) address) { return address < info.dlpi_addr ? info.dlpi_addr + address : address; };
    const char* strings = reinterpret_cast<const char*>(at(strtab));
    const auto* def = reinterpret_cast<const ElfW(Verdef)*>(at(verdef));
    constexpr std::string_view prefix = "GLIBCXX_";
    // The definitions form a chain linked by byte offsets, so three things end the walk: the
    // declared count, the cap of 4096, and a vd_next of 0, without which the last record would be
    // read again.
    for (ElfW(Xword) k = 0; k < count && k < 4096; ++k) {
        // Another revision of the record layout cannot be read with this struct; `newest` keeps
        // what was found so far.
        if (def->vd_version != VER_DEF_CURRENT) return;
        // The base definition names the library itself, not a symbol version. For the others the
        // first auxiliary record holds the version's own name, and later ones name the versions it
        // inherits from, so only the first is read.
        if (!(def->vd_flags & VER_FLG_BASE) && def->vd_cnt > 0) {
            const auto* aux = reinterpret_cast<const ElfW(Verdaux)*>(reinterpret_cast<const char*>(def) + def->vd_aux);
            // The name offset must fall inside the string table, and strnlen stops at the table's
            // end even if no terminating zero comes before it.
            if (aux->vda_name < strsz) {
                const std::string_view name(strings + aux->vda_name,
                                            ::strnlen(strings + aux->vda_name, strsz - aux->vda_name));
                if (name.starts_with(prefix)) {
                    const auto level = name.substr(prefix.size());
                    // Names whose tail is not plain dotted numbers are passed over. The order of
                    // definitions does not matter, since each level is compared numerically:
                    // "3.4.9" then "3.4.30" leaves "3.4.30". An empty `newest` is tested first
                    // because compare_versions needs two valid versions.
                    if (valid_version(level) && level.find('-') == std::string_view::npos &&
                        (newest.empty() || compare_versions(newest, level) < 0))
                        newest = level;
                }
            }
        }
        if (def->vd_next == 0) return;
        def = reinterpret_cast<const ElfW(Verdef)*>(reinterpret_cast<const char*>(def) + def->vd_next);
    }
}

}  // namespace

std::string host_glibcxx_version() {
    std::string newest;
    // The callback is a plain function pointer and cannot capture, so the result travels through
    // the last argument. Returning 0 goes on to the next loaded object; returning 1 ends the walk
    // at the first libstdc++.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (!info->dlpi_name ||
                !std::filesystem::path(info->dlpi_name).filename().string().starts_with("libstdc++.so"))
                return 0;
            read_glibcxx_levels(*info, *static_cast<std::string*>(out));
            return 1;
        },
        &newest);
    return newest;
}

bool host_has_library(std::string_view soname) {
    // A plain file name only: never a path the description would choose.
    if (soname.empty() || soname.find('/') != std::string_view::npos || soname.starts_with(".")) return false;
    // Loaded libraries are looked at first, by file name alone, so one that the loader found
    // outside the folders listed below still counts.
    std::set<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* names) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::set<std::string>*>(names)->insert(
                    std::filesystem::path(info->dlpi_name).filename().string());
            return 0;
        },
        &loaded);
    if (loaded.contains(std::string(soname))) return true;
    // With an error_code, a folder that cannot be read counts as not holding the library instead
    // of throwing.
    std::error_code ec;
    for (const char* folder :
         {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
        if (std::filesystem::exists(std::filesystem::path(folder) / soname, ec)) return true;
    return false;
}

bool is_mandatory(const nlohmann::json& raw) {
    if (!raw.is_object()) return false;
    const auto it = raw.find("mandatory");
    return it != raw.end() && it->is_boolean() && it->get<bool>();
}

// digit_seen says whether the current part has a digit yet. A dot needs one before it and some
// character after it, so "1.", ".1" and "1..2" are refused. The label takes letters, digits and
// dots only: "1.0-rc.1" passes, while "1.0-" and "1.0-a-b" do not. No slash can get through, which
// matters because versions name folders.
bool valid_version(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    const auto dash = version.find('-');
    // Without a dash, find gives npos and substr takes the whole text.
    const auto numbers = version.substr(0, dash);
    bool digit_seen = false;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const char c = numbers[i];
        if (c >= '0' && c <= '9') digit_seen = true;
        else if (c == '.' && digit_seen && i + 1 < numbers.size()) digit_seen = false;
        else return false;
    }
    if (!digit_seen) return false;
    if (dash == std::string_view::npos) return true;
    const auto label = version.substr(dash + 1);
    if (label.empty()) return false;
    for (const char c : label)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.')) return false;
    return true;
}

// Parts are compared as digit strings, never converted, so a long number cannot overflow. Once
// leading zeros are gone the longer part is the larger, and equal lengths compare as text: "0.10"
// against "0.9" ties on "0", then two digits beat one. A part missing on one side has length 0, so
// "1.2" sorts before "1.2.0".
int compare_versions(std::string_view a, std::string_view b) {
    auto numbers = [](std::string_view v) { return v.substr(0, v.find('-')); };
    auto na = numbers(a), nb = numbers(b);
    while (!na.empty() || !nb.empty()) {
        auto take = [](std::string_view& v) {
            const auto dot = v.find('.');
            auto part = v.substr(0, dot);
            v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
            while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
            return part;
        };
        const auto pa = take(na), pb = take(nb);
        if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
        if (const int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
    }
    // Reached only when the numbers tie. Two labels compare as plain text, so "1.0-beta" sorts
    // before "1.0-rc".
    const bool la = a.find('-') != std::string_view::npos, lb = b.find('-') != std::string_view::npos;
    if (la != lb) return la ? -1 : 1;
    if (!la) return 0;
    const int c = a.substr(a.find('-')).compare(b.substr(b.find('-')));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Updater::Updater(std::shared_ptr<net::HttpClient> http, UpdaterConfig config, PublicKey key, net::Headers headers)
    : m_http(std::move(http)), m_config(std::move(config)), m_key(key), m_headers(std::move(headers)) {
    // Lowered once here because `fetch` compares it byte for byte with the URL's host.
    m_config.service_host = ascii_lower(m_config.service_host);
}

Result<Updater> Updater::build(std::shared_ptr<net::HttpClient> http, UpdaterConfig config,
                               std::optional<std::string> bearer) {
    const auto key = TRY(parse_public_key(config.public_key));
    net::Headers headers;
    if (bearer) {
        // A line break in the token would end the header early and let the rest pass as further
        // headers. Without a bearer the header list stays empty and requests go out
        // unauthenticated.
        if (bearer->find_first_of("\r\n") != std::string::npos || bearer->empty())
            return fail(error::internal("invalid header value for Authorization"));
        headers.emplace_back("Authorization", "Bearer " + *bearer);
    }
    return Updater(std::move(http), std::move(config), key, std::move(headers));
}

net::Request Updater::request_for(const std::string& url) const {
    net::Request request;
    request.url = url;
    request.target = TransportTarget::ServiceHost;
    // `fetch` follows redirects itself through send_following, so that its policy sees each
    // target; a client that followed them on its own would bypass that check.
    request.follow_redirects = false;
    request.timeout = std::chrono::milliseconds(0);
    request.connect_timeout = std::chrono::milliseconds(15'000);
    request.head_timeout = std::chrono::milliseconds(60'000);
    request.stall_timeout = std::chrono::milliseconds(60'000);
    // A host that trickles a byte now and then must not hold the update for
    // ever: below this over a minute, it is stalled.
    request.speed_floor = {16 * 1024, std::chrono::milliseconds(60'000)};
    return request;
}

Result<net::Response> Updater::fetch(std::string url, net::BodySink& sink, std::uint64_t max_body) const {
    auto request = request_for(url);
    request.max_body = max_body;
    // The bearer only to the service host, and never after a redirect.
    const auto host = download::https_host(url);
    if (host && *host == m_config.service_host) request.headers = m_headers;
    net::RedirectPolicy policy;
    policy.max_redirects = kMaxRedirects;
    // Every hop stays on https: a plain-http hop would let anyone on the
    // way read or swap what follows (a relative or scheme-less target too).
    policy.allow = [](const std::string& target) -> Result<void> {
        if (!download::https_host(target))
            return fail(error::network("redirection refusée : la mise à jour ne se télécharge qu'en https"));
        return {};
    };
    policy.refused = [] { return error::network("trop de redirections ou redirection sans destination"); };
    return net::send_following(*m_http, std::move(request), sink, policy);
}

Result<std::optional<Release>> Updater::check() const {
    std::string url = m_config.endpoint;
    replace_all(url, "{{target}}", m_config.target);
    replace_all(url, "{{arch}}", m_config.arch);
    replace_all(url, "{{current_version}}", m_config.current_version);

    std::string body;
    std::uint16_t status = 0;
    net::BodySink sink;
    // The head only records the status here, unlike in `download`, because a 204 is a normal
    // answer that is sorted out once the fetch is done.
    sink.on_head = [&](std::uint16_t s, const net::Headers&) -> Result<void> {
        status = s;
        return {};
    };
    sink.on_data = [&](std::string_view chunk) -> Result<void> {
        // Tested before appending, so `body` never grows past the limit.
        if (body.size() + chunk.size() > kMaxDescription)
            return fail(error::network("description de la version trop grande"));
        body.append(chunk);
        return {};
    };
    TRY(fetch(url, sink, kMaxDescription));
    // Must come before the range test and the parse: 204 is itself in 200 to 299, and its empty
    // body would be reported as an unreadable description.
    if (status == 204) return std::optional<Release>{};
    if (status < 200 || status > 299) return fail(error::network(status_text(status)));

    // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested on
    // the next line.
    auto raw = nlohmann::json::parse(body, nullptr, false);
    if (raw.is_discarded() || !raw.is_object()) return fail(error::network("description de la version illisible"));
    Release release;
    const auto version = raw.find("version");
    if (version == raw.end() || !version->is_string())
        return fail(error::network("description de la version sans numéro de version"));
    release.version = version->get<std::string>();
    // A tag such as "v0.2.0" becomes "0.2.0". This stripped form is what gets compared, and later
    // what the signature and the package's file name are checked against.
    if (!release.version.empty() && (release.version.front() == 'v' || release.version.front() == 'V'))
        release.version.erase(0, 1);
    if (!valid_version(release.version))
        return fail(error::network("numéro de version refusé : " + lossy_utf8(release.version.substr(0, 64))));
    // An equal or older release is not an error, just no update; "0.2.0-rc" is not offered to
    // "0.2.0". When the current version is not a valid one there is nothing to compare, so any
    // valid release goes on.
    if (valid_version(m_config.current_version) && compare_versions(release.version, m_config.current_version) <= 0)
        return std::optional<Release>{};
    if (const auto notes = raw.find("notes"); notes != raw.end() && notes->is_string())
        release.notes = lossy_utf8(notes->get<std::string>());
    const auto platforms = raw.find("platforms");
    const nlohmann::json* entry = nullptr;
    if (platforms != raw.end() && platforms->is_object())
        if (const auto it = platforms->find(kPlatformKey); it != platforms->end() && it->is_object()) entry = &*it;
    if (!entry) return fail(error::network("aucun paquet pour linux-x86_64 dans cette version"));
    // A program this system cannot run is not offered here: an update that
    // could never start is no update.
    if (const auto why = unmet_need(*entry, m_config)) {
        // The reason is only logged, and the caller gets the same answer as for no newer release.
        // This comes after the version comparison, so a release already installed or older does
        // not log it.
        log::warn(kTarget, "self_update: version non proposée sur ce système",
                  {{"version", release.version}, {"reason", *why}});
        return std::optional<Release>{};
    }
    const auto url_it = entry->find("url");
    const auto sig_it = entry->find("signature");
    if (url_it == entry->end() || !url_it->is_string() || sig_it == entry->end() || !sig_it->is_string())
        return fail(error::network("paquet sans adresse ou sans signature"));
    release.url = url_it->get<std::string>();
    release.signature = sig_it->get<std::string>();
    if (!release.url.starts_with("https://")) return fail(error::network("adresse du paquet refusée (https exigé)"));
    // Moved last: `entry`, `url_it` and `sig_it` all point into `raw`, and the address and
    // signature had to be copied out first.
    release.raw = std::move(raw);
    return std::optional<Release>(std::move(release));
}

Result<std::string> Updater::download(const Release& release, const DownloadCallbacks& callbacks) const {
    std::string bytes;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> total;
    const auto cap = m_config.max_package;
    net::BodySink sink;
    sink.on_head = [&](std::uint16_t s, const net::Headers& headers) -> Result<void> {
        status = s;
        // An error status fails at the head, so the body of an error page is not taken for package
        // bytes.
        if (s < 200 || s > 299) return fail(error::network(status_text(s)));
        total = parse_length(headers);
        // An announced length over the cap is refused before any data is gathered. The length may
        // also be missing or wrong, so the data handler applies the same cap to what really
        // arrives.
        if (total && *total > cap) return fail(error::network("paquet de mise à jour trop gros"));
        return {};
    };
    sink.on_data = [&](std::string_view chunk) -> Result<void> {
        if (bytes.size() + chunk.size() > cap) return fail(error::network("paquet de mise à jour trop gros"));
        bytes.append(chunk);
        if (callbacks.on_chunk) callbacks.on_chunk(chunk.size(), total);
        return {};
    };
    TRY(fetch(release.url, sink, cap));
    // status is still 0 if no head was ever delivered, which fails here too.
    if (status < 200 || status > 299) return fail(error::network(status_text(status)));
    // Runs before the signature check, so it means the transfer is over, not that the package is
    // accepted; `download` can still fail after it.
    if (callbacks.on_finished) callbacks.on_finished();
    // A failed check returns its error here, so the caller gets the bytes only once they have
    // verified.
    TRY(verify_package(release, bytes));
    return bytes;
}

Result<void> Updater::verify_package(const Release& release, std::string_view bytes) const {
    // The expected file name is built from this updater's own target and arch, not read from the
    // description, so a validly signed package of another platform or version does not match.
    return verify_release(m_key, bytes, release.signature, release.version,
                          package_file_name(release.version, m_config));
}

// This name is matched against the one in the signature, so a change of format here must go
// together with the name packages are signed under. `version` is expected without a leading "v",
// as `check` leaves it.
std::string package_file_name(std::string_view version, const UpdaterConfig& config) {
    return "tolvan-launcher-" + std::string(version) + "-" + config.target + "-" + config.arch + ".tar.gz";
}

}  // namespace tolvan::self_update
