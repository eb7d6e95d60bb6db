/*
 * Checks how a LauncherError becomes the payload shown to the player, and how raw failures are
 * sorted into classes first. classify_transport and classify_io reduce causes and error codes to a
 * class; error::serialize then builds an object with kind, message, detail and trace, plus members
 * that depend on the variant, and user_message gives the wording alone. The tests touch state
 * outside their own scope, the service host name and the list of log sinks, so setting and
 * removing these has to happen at the right moment.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "core/error.hpp"
#include "core/error_json.hpp"
#include "core/log.hpp"

namespace tolvan {
namespace {

// Keeps each record as a single string, the target, a space, then the message with its fields, so
// a test can count the records and compare a whole line.
struct CaptureSink final : log::Sink {
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        lines.push_back(std::string(r.target) + " " + log::message_with_fields(r.message, r.fields));
    }
};

// Builds an HTTP error with the fixed trace c0de42, so tests can tell a trace carried by the error
// from a freshly made one. The members of errors::Http come in another order than the parameters
// here: retry, trace, status, reason.
errors::Http http(std::uint16_t status, std::optional<std::uint64_t> retry = {},
                  std::optional<HttpReason> reason = {}) {
    return errors::Http{retry, "c0de42", status, reason};
}

TEST(LauncherErrorPayload, KindsMessagesAndOptionalMembers) {
    // Has to come before the cases are serialized, because the message for an offline service host
    // names this host.
    error::set_service_host_name("tolvan.example");
    // The ban's own reason becomes the message; the case with empty details shows the fallback
    // sentence. Both still carry the ban member.
    auto ban = std::make_shared<BanDetails>();
    ban->reason = "triche";
    // The two failures differ in having a system code: only the one with a code gets an os_error
    // member next to io.
    IoFailure disk{"write x", 28, std::errc::no_space_on_device};
    IoFailure invalid{"bad data", std::nullopt, std::errc::invalid_argument};
    struct Case {
        const char* name;
        LauncherError error;
        const char* kind;
        // Only the start is compared, since some messages end with a trace that changes from run
        // to run.
        std::string message_start;
        // Members expected after the four that each payload has, in their order.
        std::vector<std::string> keys;
    };
    // 500 and 599 give server_down while 499 and 600 fall back to http, which pins both ends of
    // the range. A reason sent with the response goes before the status, as 426 with
    // LauncherOutdated shows. Checksum messages name only the last part of the path, with either
    // slash as separator and a trailing one ignored: "a\b\" gives b, and an empty path gives empty
    // brackets. A coded error is of kind runtime unless its last argument is true, which makes it
    // network.
    const Case cases[] = {
        {"auth", error::auth("expired"), "auth", "Ta session a expiré.", {}},
        {"network", error::network("texte"), "network", "texte", {}},
        {"transport offline",
         errors::Transport{{"dns error", TransportTarget::ServiceHost, TransportClass::Offline}},
         "network",
         "Impossible de joindre tolvan.example : ton ordinateur",
         {"transport"}},
        {"transport stalled download",
         errors::Transport{{"x", TransportTarget::DownloadServer, TransportClass::Stalled}},
         "network",
         "Plus rien n'arrive depuis un moment.",
         {"transport"}},
        {"http 401", http(401), "session_expired", "Ta session n'est plus valide.", {}},
        {"http 403", http(403), "channel_forbidden", "Ton compte n'a pas encore accès.", {}},
        {"http 429", http(429), "rate_limited", "Trop de tentatives coup sur coup. Patiente une minute", {}},
        {"http 500", http(500), "server_down", "Souci de notre côté", {}},
        {"http 599", http(599), "server_down", "Souci de notre côté", {}},
        {"http 499", http(499), "http", "Quelque chose s'est mal passé.", {}},
        {"http 600", http(600), "http", "Quelque chose s'est mal passé.", {}},
        {"reason wins",
         http(426, {}, HttpReason::LauncherOutdated),
         "launcher_outdated",
         "Une mise à jour du launcher est nécessaire",
         {}},
        {"banned", errors::AccountBanned{ban}, "account_banned", "triche", {"ban"}},
        {"banned empty",
         errors::AccountBanned{std::make_shared<BanDetails>()},
         "account_banned",
         "Ton compte Tolvan est suspendu.",
         {"ban"}},
        {"skew", errors::ClockSkew{{"ahead", 150, true}}, "clock_skew", "L'heure de ton ordinateur", {"clock_skew"}},
        {"signature", errors::InvalidSignature{}, "invalid_signature", "Tolvan n'a pas pu vérifier", {}},
        {"checksum",
         errors::ChecksumMismatch{"mods/foo.jar", "a", "b"},
         "checksum_mismatch",
         "Un fichier du jeu (foo.jar) est arrivé",
         {}},
        {"checksum trailing sep",
         errors::ChecksumMismatch{"a\\b\\", "a", "b"},
         "checksum_mismatch",
         "Un fichier du jeu (b) est arrivé",
         {}},
        {"checksum empty", errors::ChecksumMismatch{"", "a", "b"}, "checksum_mismatch", "Un fichier du jeu () est", {}},
        {"out of sync", errors::ContentOutOfSync{"p", "a", "b"}, "content_out_of_sync", "Les fichiers du jeu", {}},
        {"runtime", error::runtime("texte"), "runtime", "texte", {}},
        {"coded network", error::coded("java_download_failed", "msg", "det", true), "network", "msg", {"code"}},
        {"coded", error::coded("game_files_missing", "msg", "det"), "runtime", "msg", {"code"}},
        {"io disk full", errors::Io{disk}, "io", "Ton disque est plein.", {"io", "os_error"}},
        {"io no code", errors::Io{invalid}, "io", "Le launcher n'a pas pu écrire", {"io"}},
        {"json", error::json("x"), "json", "Le launcher a rencontré un problème.", {}},
        {"not found", error::not_found("x"), "not_found", "Le launcher a rencontré un problème.", {}},
        {"internal", error::internal("x"), "internal", "Le launcher a rencontré un problème.", {}},
        {"cancelled", error::cancelled(), "cancelled", "Opération annulée.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = error::serialize(c.error);
        std::vector<std::string> keys;
        for (const auto& [key, value] : payload.items()) keys.push_back(key);
        std::vector<std::string> expected_keys{"kind", "message", "detail", "trace"};
        expected_keys.insert(expected_keys.end(), c.keys.begin(), c.keys.end());
        // Comparing vectors checks the order too. The payload must keep its members as inserted:
        // an object sorted by key would put detail first and fail here.
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(payload["kind"], c.kind);
        // rfind with position 0 tries the start of the text only, so a result of 0 means that the
        // message begins with the expected words.
        EXPECT_EQ(payload["message"].get<std::string>().rfind(c.message_start, 0), 0u) << payload["message"];
        EXPECT_EQ(payload["trace"].get<std::string>().size(), 6u);
    }
}

TEST(LauncherErrorPayload, GenericMessagesEndWithTheirTrace) {
    // The explicit LauncherError gives the braced list a single element type, without which the
    // loop could not deduce it.
    for (const auto& e : {error::internal("x"), LauncherError(http(503)), LauncherError(http(403))}) {
        const auto payload = error::serialize(e);
        const std::string suffix = " Code pour le support : " + payload["trace"].get<std::string>();
        const auto message = payload["message"].get<std::string>();
        // Must stop the test when the message is too short: the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(message.size(), suffix.size());
        EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
    }
}

TEST(LauncherErrorPayload, RetryAfterWording) {
    struct Case {
        std::uint64_t seconds;
        const char* wait;
    };
    // Up to 90 the wait is given in seconds, above that in minutes rounded up, so that the player
    // is not told to come back too early: 91 s gives 2 minutes, 120 s still 2, and 121 s gives 3.
    const Case cases[] = {{0, "Attends 0 secondes."},
                          {90, "Attends 90 secondes."},
                          {91, "Attends 2 minutes."},
                          {120, "Attends 2 minutes."},
                          {121, "Attends 3 minutes."}};
    for (const auto& c : cases) {
        const auto message = error::user_message(http(429, c.seconds), "x");
        EXPECT_EQ(message, std::string("Trop de tentatives coup sur coup. ") + c.wait + " Ensuite, réessaie.");
    }
}

TEST(LauncherErrorPayload, HttpTraceIsItsOwnCodeAndOnlySomeVariantsLog) {
    auto sink = std::make_shared<CaptureSink>();
    log::add_sink(sink);
    const auto http_payload = error::serialize(http(500));
    EXPECT_EQ(http_payload["trace"], "c0de42");
    EXPECT_EQ(http_payload["detail"].get<std::string>().rfind("http 500: ", 0), 0u);
    const auto cancelled = error::serialize(error::cancelled());
    EXPECT_EQ(cancelled["detail"], "cancelled");
    // Neither the HTTP error nor the cancellation may have written a log line by now; the internal
    // error that follows must write exactly one, holding the same trace as its payload.
    EXPECT_TRUE(sink->lines.empty());
    const auto internal = error::serialize(error::internal("boom"));
    // Removed before the ASSERT below, which leaves the test at once on failure and would
    // otherwise keep the sink registered for the tests that run later.
    log::remove_sink(sink);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], "tolvan_launcher_lib::error erreur remise au front trace=" +
                                  internal["trace"].get<std::string>() + " kind=internal detail=internal: boom");
}

TEST(LauncherErrorPayload, OAuthDetailNamesTheFlowStep) {
    const LauncherError e = errors::OAuthFlow{{OAuthFlowError::Kind::TokenRefused, 400}};
    const auto payload = error::serialize(e);
    EXPECT_EQ(payload["kind"], "auth");
    // The detail puts the failed step and its status in front of the error's usual display text.
    EXPECT_EQ(payload["detail"], "oauth callback TokenRefused { status: 400 }: " + e.display());
}

TEST(SupportCode, Base31LeastSignificantFirst) {
    EXPECT_EQ(error::support_code_from_nanos(0), "aaaaaa");
    // 100 is 3 * 31 + 7. The digit 7 comes first as h, then 3 as d, with a standing for 0, and the
    // code is filled up with a to six characters.
    EXPECT_EQ(error::support_code_from_nanos(100), "hdaaaa");
    EXPECT_EQ(error::support_code().size(), 6u);
}

// Each lambda builds one link of a cause chain, and the cases combine links to show which one
// decides. A pin mismatch goes before a timeout, a timeout before a failed lookup, and another TLS
// failure before a failed lookup. A failed connect phase means Offline only when no more telling
// cause stands beside it: with a refused connection it becomes Cut, with an unknown issuer
// Intercepted. A chain with no known sign is Cut.
TEST(ClassifyTransport, PrecedenceAndMessage) {
    using C = error::TransportCause;
    auto client = [](bool timeout, bool connect) {
        C c;
        c.kind = C::Kind::Client;
        c.text = "client error";
        c.client_timeout = timeout;
        c.connect_phase = connect;
        return c;
    };
    auto io = [](std::errc kind, const char* text) {
        C c;
        c.kind = C::Kind::Io;
        c.text = text;
        c.io_kind = kind;
        return c;
    };
    auto other = [](const char* text) { return C{C::Kind::Other, text}; };
    auto tls = [](const char* text, bool pin, bool unknown_issuer) {
        C c{C::Kind::Tls, text};
        c.tls_pin_mismatch = pin;
        c.tls_unknown_issuer = unknown_issuer;
        return c;
    };
    // Kind stays Other: only resolve_failed marks a name lookup, which is what the later case with
    // the same kind of text but no flag relies on.
    auto dns = [](const char* text) {
        C c{C::Kind::Other, text};
        c.resolve_failed = true;
        return c;
    };
    const C pin = tls("tls pin mismatch for api.tolvan.test", true, false);
    C expired{C::Kind::Tls, "certificate has expired"};
    struct Case {
        const char* name;
        std::vector<C> chain;
        TransportClass expected;
    };
    const Case cases[] = {
        {"dns only", {dns("dns error: no such host")}, TransportClass::Offline},
        {"dns inside timeout", {client(true, false), dns("dns error: x")}, TransportClass::Slow},
        {"pin with timeout", {client(true, false), pin}, TransportClass::Intercepted},
        {"other tls", {client(false, false), expired}, TransportClass::Cut},
        {"tls with dns failure", {expired, dns("dns error")}, TransportClass::Cut},
        {"connect phase alone", {client(false, true)}, TransportClass::Offline},
        {"connect refused", {client(false, true), io(std::errc::connection_refused, "refused")}, TransportClass::Cut},
        {"io timed out", {io(std::errc::timed_out, "t")}, TransportClass::Slow},
        {"unreachable", {io(std::errc::network_unreachable, "n")}, TransportClass::Offline},
        {"unknown issuer",
         {client(false, true), tls("certificate verify failed", false, true)},
         TransportClass::Intercepted},
        // The texts name the cause for a person; alone they decide nothing.
        {"pin text without the flag", {tls("tls pin mismatch for api.tolvan.test", false, false)}, TransportClass::Cut},
        {"dns text without the flag", {other("dns error: failed to lookup address")}, TransportClass::Cut},
        {"issuer text outside tls", {other("invalid peer certificate: UnknownIssuer")}, TransportClass::Cut},
        {"nothing known", {other("weird")}, TransportClass::Cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error::classify_transport(c.chain, TransportTarget::ServiceHost).klass, c.expected);
    }
    // The texts are joined from first to last with ": ", and one equal to the text just before it
    // is dropped, so A, B, B, C gives "A: B: C". A repeat further apart stays, as the next check
    // shows.
    EXPECT_EQ(error::classify_transport({other("A"), other("B"), other("B"), other("C")}, TransportTarget::JavaProvider)
                  .message,
              "A: B: C");
    EXPECT_EQ(error::classify_transport({other("A"), other("B"), other("A")}, TransportTarget::JavaProvider).message,
              "A: B: A");
}

// The texts a player on this system reads for a disk that refuses a write:
// the facilities they name are this system's, not another's.
TEST(LauncherErrorPayload, DiskRefusalsSpeakOfThisSystem) {
    struct Case {
        const char* name;
        IoFailure failure;
        std::string message;
    };
    const Case cases[] = {
        {"a read-only data folder",
         {"write x", EROFS, std::errc::read_only_file_system},
         "Le syst\u00e8me refuse l'\u00e9criture des fichiers du jeu : le dossier est en lecture seule ou ne "
         "t'appartient pas. V\u00e9rifie ses droits ou choisis un autre dossier, puis r\u00e9essaie."},
        {"a folder of another user",
         {"write x", EACCES, std::errc::permission_denied},
         "Le syst\u00e8me refuse l'\u00e9criture des fichiers du jeu : le dossier est en lecture seule ou ne "
         "t'appartient pas. V\u00e9rifie ses droits ou choisis un autre dossier, puis r\u00e9essaie."},
        {"a path too long",
         {"write x", ENAMETOOLONG, std::errc::filename_too_long},
         "Le chemin du dossier des jeux est trop long pour le syst\u00e8me. D\u00e9place-le vers un dossier plus "
         "court, par exemple ~/Tolvan."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument, "x", appears in none of these messages, which lets the whole text
        // be compared rather than its start.
        const std::string message = error::user_message(LauncherError(errors::Io{c.failure}), "x");
        EXPECT_EQ(message, c.message);
        // These hold for the expected texts as well: if a case and the code were changed together
        // to another system's wording, the comparison above would pass and these would still fail.
        EXPECT_EQ(message.find("Windows"), std::string::npos);
        EXPECT_EQ(message.find("C:\\"), std::string::npos);
    }
}

TEST(ClassifyIo, ErrnoTable) {
    struct Case {
        std::optional<int> code;
        std::errc kind;
        IoErrorClass expected;
    };
    // The code is looked at before the kind: EDQUOT comes with the vague io_error and is still
    // DiskFull. Without a code the kind decides, so permission_denied alone gives AccessDenied.
    const Case cases[] = {
        {ENOSPC, std::errc::no_space_on_device, IoErrorClass::DiskFull},
        {EDQUOT, std::errc::io_error, IoErrorClass::DiskFull},
        {ENAMETOOLONG, std::errc::filename_too_long, IoErrorClass::PathTooLong},
        {ETXTBSY, std::errc::text_file_busy, IoErrorClass::FileBusy},
        {EACCES, std::errc::permission_denied, IoErrorClass::AccessDenied},
        {std::nullopt, std::errc::permission_denied, IoErrorClass::AccessDenied},
        {EEXIST, std::errc::file_exists, IoErrorClass::Other},
    };
    for (const auto& c : cases) {
        // A failure without a code is printed as -1.
        EXPECT_EQ(error::classify_io(IoFailure{"x", c.code, c.kind}), c.expected) << c.code.value_or(-1);
    }
}

}  // namespace
}  // namespace tolvan
