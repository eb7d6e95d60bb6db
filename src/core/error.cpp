/*
 * Turns each kind of launcher error into the texts and codes the rest of the program needs: a
 * short kind string, a diagnostic line, and a French sentence for the player. Failures from the
 * system or the network are first reduced to a small class, by classify_io or classify_transport,
 * and the sentence is then chosen by that class. The error itself is a variant, and the functions
 * that word it visit its alternatives. The one piece of shared state is the service host name,
 * which sits behind a mutex because messages may be built on one thread while another sets it.
 */
#include "core/error.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvan {
namespace {

// Joins several lambdas into one visitor for std::visit. The visits below have no catch-all, so an
// alternative added to the variant won't compile until each of them handles it.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Held by set_service_host_name and service_host_name around host_storage, which takes no lock
// itself. Other code should go through those two.
std::mutex g_host_mutex;
std::string& host_storage() {
    // Built on first use, so a message worded before any host is set still has a name to show.
    static std::string host = "Tolvan";
    return host;
}

const char* reason_kind(HttpReason reason) {
    switch (reason) {
        case HttpReason::BranchReserved: return "branch_reserved";
        case HttpReason::VersionMissing: return "version_missing";
        case HttpReason::DownloadRefused: return "download_refused";
        case HttpReason::LauncherOutdated: return "launcher_outdated";
    }
    // Reached only by a value outside the enumerators; it matches what kind() gives an
    // unclassified status.
    return "http";
}

// For failures the player can do nothing specific about. The code is the one handed to
// user_message, so support can match the screen to a report.
std::string generic_message(const std::string& code) {
    return "Le launcher a rencontré un problème. Réessaie ; si ça revient, redémarre-le. Code pour le support : " +
           code;
}

// A reason sent with the answer wins over the status: a 403 with BranchReserved gets the branch
// advice, not the text about an account without access. The support code shown here is the one
// stored in the error, not the one passed to user_message.
std::string http_message(const errors::Http& e) {
    if (e.reason) {
        switch (*e.reason) {
            case HttpReason::BranchReserved:
                return "Cette branche est réservée à certains joueurs (testeurs, staff). Choisis « Stable » dans le "
                       "menu des branches, au-dessus du bouton « Jouer ».";
            case HttpReason::VersionMissing:
                return "Cette branche n'a pas encore de version disponible, ce n'est pas de ton fait. Choisis une "
                       "autre branche ou réessaie plus tard.";
            case HttpReason::DownloadRefused:
                return "Le serveur de téléchargement a refusé ton autorisation. Ferme puis rouvre le launcher, et "
                       "clique sur « Réessayer » : le téléchargement reprendra là où il s'est arrêté.";
            case HttpReason::LauncherOutdated:
                return "Une mise à jour du launcher est nécessaire pour jouer. Installe-la, puis relance le jeu.";
        }
    }
    const auto status = e.status;
    if (status == 401) return "Ta session n'est plus valide. Reconnecte-toi pour continuer.";
    // Kept apart from 401 because signing in again helps there and not here, and the text says so.
    if (status == 403)
        return "Ton compte n'a pas encore accès. Te reconnecter n'y changera rien. Code pour le support : " +
               e.support_code;
    if (status == 429) {
        // Without a delay from the server, the advice is a fixed minute.
        if (!e.retry_after) return "Trop de tentatives coup sur coup. Patiente une minute, puis réessaie.";
        const auto s = *e.retry_after;
        const std::string wait =
            s <= 90 ? fmt::format("Attends {} secondes.", s) : fmt::format("Attends {} minutes.", (s + 59) / 60);
        return "Trop de tentatives coup sur coup. " + wait + " Ensuite, réessaie.";
    }
    if (status >= 500 && status <= 599)
        return "Souci de notre côté, rien à voir avec toi. Réessaie dans quelques minutes. Code pour le support : " +
               e.support_code;
    return "Quelque chose s'est mal passé. Réessaie dans un moment. Code pour le support : " + e.support_code;
}

// The name of a target in the three shapes the sentences need: inside a sentence, at its start,
// and after "à". The last is stored whole because French contracts "à le" into "au", which joining
// strings would get wrong.
struct TargetForms {
    std::string plain, capital, to;
};

TargetForms target_forms(TransportTarget target) {
    switch (target) {
        case TransportTarget::ServiceHost: {
            const auto h = error::service_host_name();
            return {h, h, "à " + h};
        }
        case TransportTarget::DownloadServer:
            return {"le serveur de téléchargement", "Le serveur de téléchargement", "au serveur de téléchargement"};
        case TransportTarget::JavaProvider:
            return {"le service qui fournit Java", "Le service qui fournit Java", "au service qui fournit Java"};
    }
    return {};
}

// Names two hosts: the target, which did answer, and `host`, where it sent the launcher and which
// can't be reached. The usual offline text would wrongly blame the player's connection.
std::string other_host_message(const TransportFailure& f, std::string_view host) {
    const auto forms = target_forms(f.target);
    return "Impossible de joindre " + std::string(host) + ", vers qui " + forms.plain +
           " a envoyé le launcher. Ta connexion n'est pas en cause : " + forms.plain +
           " répond. Réessaie dans quelques minutes ; si ça continue, contacte le support.";
}

std::string transport_message(const TransportFailure& f) {
    const auto forms = target_forms(f.target);
    switch (f.klass) {
        case TransportClass::Offline:
            return "Impossible de joindre " + forms.plain +
                   " : ton ordinateur semble hors ligne. Vérifie ton Wi-Fi ou ton câble, puis réessaie.";
        case TransportClass::Slow:
            return forms.capital +
                   " met trop de temps à répondre. Ta connexion est peut-être lente ou occupée (autre "
                   "téléchargement, VPN). Réessaie dans une minute.";
        case TransportClass::Cut:
            return "La connexion " + forms.to +
                   " a été coupée (pare-feu, VPN ou box). Si tu utilises un VPN, désactive-le, puis réessaie.";
        case TransportClass::Intercepted:
            return "Un programme de ton ordinateur intercepte la connexion sécurisée avec " + forms.plain +
                   ", souvent l'option « analyse HTTPS » ou « protection web » d'un antivirus, ou le filtre d'un "
                   "réseau d'école. Par sécurité, le launcher refuse. Désactive cette option ou change de réseau, "
                   "puis réessaie.";
        // classify_transport never yields this class, so other code has to set it for these texts
        // to appear. The advice depends on the target because only the download server's text
        // points to the « Réessayer » button and promises that the download resumes.
        case TransportClass::Stalled:
            switch (f.target) {
                case TransportTarget::ServiceHost:
                    return error::service_host_name() +
                           " ne répond plus depuis un moment. Vérifie ta connexion, puis réessaie.";
                case TransportTarget::DownloadServer:
                    return "Plus rien n'arrive depuis un moment. Vérifie ta connexion, puis clique sur « Réessayer » "
                           ": le téléchargement reprendra là où il s'est arrêté.";
                case TransportTarget::JavaProvider:
                    return "Le téléchargement de Java est bloqué : plus rien n'arrive depuis un moment. Vérifie ta "
                           "connexion, puis réessaie.";
            }
    }
    return {};
}

std::string io_message(IoErrorClass klass) {
    switch (klass) {
        case IoErrorClass::DiskFull:
            return "Ton disque est plein. Libère de la place, ou déplace le dossier des jeux (Paramètres > "
                   "Diagnostics > Dossier des jeux > « Déplacer… »), puis réessaie.";
        case IoErrorClass::AccessDenied:
            return "Le système refuse l'écriture des fichiers du jeu : le dossier est en lecture seule ou ne "
                   "t'appartient pas. Vérifie ses droits ou choisis un autre dossier, puis réessaie.";
        case IoErrorClass::FileBusy:
            return "Un fichier du jeu est utilisé par un autre programme (souvent une partie encore ouverte ou "
                   "l'antivirus). Ferme le jeu, attends quelques secondes, puis réessaie.";
        case IoErrorClass::PathTooLong:
            return "Le chemin du dossier des jeux est trop long pour le système. Déplace-le vers un dossier plus "
                   "court, par exemple ~/Tolvan.";
        case IoErrorClass::Other:
            return "Le launcher n'a pas pu écrire sur ton disque. Réessaie ; si ça revient, redémarre ton "
                   "ordinateur.";
    }
    return {};
}

// Gives the last non-empty piece of a path, with either slash as separator: "libs/core.jar" gives
// "core.jar" and "libs/x/" gives "x". A path with no piece at all, such as "/" or an empty one,
// comes back as it is.
std::string last_path_piece(const std::string& path) {
    std::string last;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            // An empty piece, from a doubled slash, must not replace the last real one.
            if (!current.empty()) last = current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) last = current;
    return last.empty() ? path : last;
}

const char* ban_suspended_text = "Ton compte Tolvan est suspendu.";
const char* clock_skew_text =
    "L'heure de ton ordinateur est décalée : active « Régler l'heure automatiquement » dans Date et heure.";

}  // namespace

// Several alternatives share a string: both sign-in errors are "auth", and both network ones are
// "network". Each result is a string literal, so the pointer stays valid after the error is gone.
const char* LauncherError::kind() const {
    return std::visit(Overloaded{
                          [](const errors::Auth&) { return "auth"; },
                          [](const errors::OAuthFlow&) { return "auth"; },
                          [](const errors::Network&) { return "network"; },
                          [](const errors::Transport&) { return "network"; },
                          [](const errors::Http& e) -> const char* {
                              // The reason is tested before the status, in the same order as
                              // http_message, so the kind and the sentence describe the same
                              // cause. Change the two together.
                              if (e.reason) return reason_kind(*e.reason);
                              if (e.status == 401) return "session_expired";
                              if (e.status == 403) return "channel_forbidden";
                              if (e.status == 429) return "rate_limited";
                              if (e.status >= 500 && e.status <= 599) return "server_down";
                              return "http";
                          },
                          [](const errors::AccountBanned&) { return "account_banned"; },
                          [](const errors::ClockSkew&) { return "clock_skew"; },
                          [](const errors::InvalidSignature&) { return "invalid_signature"; },
                          [](const errors::ChecksumMismatch&) { return "checksum_mismatch"; },
                          [](const errors::ContentOutOfSync&) { return "content_out_of_sync"; },
                          [](const errors::Runtime&) { return "runtime"; },
                          [](const errors::Coded& e) { return e.network ? "network" : "runtime"; },
                          [](const errors::Io&) { return "io"; },
                          [](const errors::Json&) { return "json"; },
                          [](const errors::NotFound&) { return "not_found"; },
                          [](const errors::Internal&) { return "internal"; },
                          [](const errors::Cancelled&) { return "cancelled"; },
                      },
                      m_value);
}

// Most alternatives give an English line with a prefix, meant for diagnosis. The sign-in, HTTP,
// ban and clock errors give the French sentence instead, and user_message calls this for the last
// two, so rewording them here changes what the player reads.
std::string LauncherError::display() const {
    return std::visit(
        Overloaded{
            [](const errors::Auth& e) { return "auth error: " + e.text; },
            [](const errors::OAuthFlow& e) { return error::flow_error_message(e.error); },
            [](const errors::Network& e) { return "network error: " + e.text; },
            [](const errors::Transport& e) { return "network error: " + e.failure.message; },
            [](const errors::Http& e) { return http_message(e); },
            [](const errors::AccountBanned& e) {
                // The ban's own message comes first, then its reason, then the fixed sentence when
                // it carries neither or there are no ban details.
                if (e.ban && e.ban->message) return *e.ban->message;
                if (e.ban && e.ban->reason) return *e.ban->reason;
                return std::string(ban_suspended_text);
            },
            [](const errors::ClockSkew&) { return std::string(clock_skew_text); },
            [](const errors::InvalidSignature& e) {
                return e.text.empty() ? std::string("manifest signature invalid") : e.text;
            },
            [](const errors::ChecksumMismatch& e) {
                return "checksum mismatch for " + e.path + ": expected " + e.expected + ", got " + e.got;
            },
            [](const errors::ContentOutOfSync& e) {
                return "content out of sync for " + e.path + ": expected " + e.expected + ", served " + e.served +
                       " on every attempt";
            },
            [](const errors::Runtime& e) { return "runtime error: " + e.text; },
            [](const errors::Coded& e) { return (e.network ? "network error: " : "runtime error: ") + e.detail; },
            [](const errors::Io& e) { return "io: " + e.failure.text; },
            [](const errors::Json& e) { return "json: " + e.text; },
            [](const errors::NotFound& e) { return "not found: " + e.text; },
            [](const errors::Internal& e) { return "internal: " + e.text; },
            [](const errors::Cancelled&) { return std::string("cancelled"); },
        },
        m_value);
}

namespace error {

// Takes the errno as a value, so a caller must save it before any call that may change it, as
// sync_one does around close. An ENOSPC on "sync /a" reads "sync /a: No space left on device (os
// error 28)" on Linux.
LauncherError io(std::string what, int os_errno) {
    IoFailure f;
    f.text = fmt::format("{}: {} (os error {})", what, std::strerror(os_errno), os_errno);
    f.os_error = os_errno;
    // The enumerators of std::errc have the errno values, so the cast keeps the meaning.
    // is_locked_error relies on the same fact to go back the other way.
    f.kind = static_cast<std::errc>(os_errno);
    return errors::Io{std::move(f)};
}

// Adds the file name that user_message shows after the disk error. The first name given stays: an
// error that already has one, one that is not an Io error, or an empty `file` returns unchanged,
// so callers at several levels can each call this.
LauncherError naming_file(LauncherError error, std::string_view file) {
    const auto* io = error.as<errors::Io>();
    if (!io || !io->failure.file.empty() || file.empty()) return error;
    // The error is only reachable through a const pointer, so the name goes on a copy, which then
    // replaces it.
    IoFailure named = io->failure;
    named.file = std::string(file);
    return errors::Io{std::move(named)};
}

// Rewrites an Offline failure when the host that could not be reached is not the target itself but
// one it redirected to. Any other class, any other kind of error or an empty host passes through
// untouched. The new error carries two texts: the French sentence naming both hosts, and the
// original message with the host in parentheses.
LauncherError unreachable_elsewhere(LauncherError failure, std::string_view host) {
    const auto* transport = failure.as<errors::Transport>();
    if (!transport || transport->failure.klass != TransportClass::Offline || host.empty()) return failure;
    return coded(kOtherHostUnreachableCode, other_host_message(transport->failure, host),
                 transport->failure.message + " (" + std::string(host) + ")", true);
}

LauncherError io(std::string what, const std::error_code& ec) {
    // Only in these two categories is the value an errno on this platform. A number from another
    // category would be misread by classify_io, so the error then keeps just its text.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return io(std::move(what), ec.value());
    return io_other(what + ": " + ec.message());
}

// Leaves os_error unset, so classify_io and is_locked_error have only `kind` to go by.
LauncherError io_other(std::string what, std::errc kind) {
    IoFailure f;
    f.text = std::move(what);
    f.kind = kind;
    return errors::Io{std::move(f)};
}

void set_service_host_name(std::string host) {
    std::lock_guard lock(g_host_mutex);
    host_storage() = std::move(host);
}

// Returns a copy made under the lock, so the caller's string stays intact if another thread sets a
// new name.
std::string service_host_name() {
    std::lock_guard lock(g_host_mutex);
    return host_storage();
}

std::string flow_error_message(const OAuthFlowError& e) {
    using K = OAuthFlowError::Kind;
    // Binding the returned copy to a const reference keeps it alive to the end of the function.
    const auto& site = service_host_name();
    switch (e.kind) {
        case K::NoPendingFlow:
            return "Ce launcher n'attendait plus cette connexion. Si une autre fenêtre du launcher est ouverte, "
                   "c'est elle qui l'a demandée : ferme celle-ci et utilise l'autre. Sinon, la demande a expiré : "
                   "clique à nouveau sur « Se connecter avec Tolvan ».";
        case K::StateMismatch:
            return "Ce retour de connexion ne correspond pas à la demande envoyée par ce launcher. Ferme les "
                   "onglets " +
                   site + " ouverts, puis clique à nouveau sur « Se connecter avec Tolvan ».";
        case K::TokenRefused:
            return site + " a refusé de finaliser la connexion. Clique à nouveau sur « Se connecter avec Tolvan ».";
        // Unlike the other failures, this one sends the player back to the open tab and says the
        // request is still waiting. That is true only as long as the pending flow is kept after
        // the failure.
        case K::TokenUnreachable:
            return "Le launcher n'a pas pu joindre " + site +
                   " pour finaliser la connexion. Vérifie ta connexion internet, puis clique sur « Ouvrir le "
                   "launcher » dans l'onglet " +
                   site + " : la demande est toujours en attente.";
        case K::TokenResponseInvalid:
            return site +
                   " a répondu de façon inattendue en finalisant la connexion. Clique à nouveau sur « Se "
                   "connecter avec Tolvan » ; si le problème revient, signale-le avec l'heure exacte.";
        case K::CompletedElsewhere:
            return "Cette connexion a déjà été finalisée par une autre fenêtre du launcher. Ferme cette fenêtre et "
                   "utilise l'autre, ou relance le launcher.";
    }
    return {};
}

std::string flow_error_debug(const OAuthFlowError& e) {
    using K = OAuthFlowError::Kind;
    switch (e.kind) {
        case K::NoPendingFlow: return "NoPendingFlow";
        case K::StateMismatch: return "StateMismatch";
        // Doubled braces are how fmt writes a single one: a status of 400 gives "TokenRefused {
        // status: 400 }". It is the only kind whose number is shown.
        case K::TokenRefused: return fmt::format("TokenRefused {{ status: {} }}", e.status);
        case K::TokenUnreachable: return "TokenUnreachable";
        case K::TokenResponseInvalid: return "TokenResponseInvalid";
        case K::CompletedElsewhere: return "CompletedElsewhere";
    }
    return {};
}

// Adds what display() leaves out for two kinds of error: the step at which the sign-in failed, and
// the HTTP status. A 503 thus begins with "http 503: ", where the sentence alone would not tell it
// from a 500.
std::string detail_text(const LauncherError& error) {
    if (const auto* e = error.as<errors::OAuthFlow>())
        return "oauth callback " + flow_error_debug(e->error) + ": " + error.display();
    if (const auto* e = error.as<errors::Http>()) return fmt::format("http {}: {}", e->status, error.display());
    return error.display();
}

// The sentence for the player. `code` appears only for the Json, NotFound and Internal errors.
// Network, Runtime and Coded errors pass on their own text unchanged, so whoever raises one must
// write it for the player.
std::string user_message(const LauncherError& error, const std::string& code) {
    return std::visit(
        Overloaded{
            [](const errors::Auth&) { return std::string("Ta session a expiré. Reconnecte-toi pour continuer."); },
            [](const errors::OAuthFlow& e) { return flow_error_message(e.error); },
            [](const errors::Network& e) { return e.text; },
            [](const errors::Transport& e) { return transport_message(e.failure); },
            [](const errors::Http& e) { return http_message(e); },
            [&](const errors::AccountBanned&) { return error.display(); },
            [&](const errors::ClockSkew&) { return error.display(); },
            [](const errors::InvalidSignature&) {
                // Wrapped in std::string because std::visit needs the same return type from every
                // branch.
                return std::string(
                    "Tolvan n'a pas pu vérifier que les fichiers de cette version viennent bien de nous, alors on a "
                    "tout arrêté. Ce n'est pas de ton fait : réessaie dans quelques minutes, et si ça continue, "
                    "contacte le support.");
            },
            [](const errors::ChecksumMismatch& e) {
                // Shows only the file's name; the full path and both checksums remain in
                // display().
                return "Un fichier du jeu (" + last_path_piece(e.path) +
                       ") est arrivé abîmé plusieurs fois de suite. C'est souvent une connexion instable, ou un "
                       "antivirus qui modifie le fichier. Clique sur « Réessayer » ; si ça recommence, ajoute le "
                       "dossier des jeux aux exclusions de ton antivirus.";
            },
            [](const errors::ContentOutOfSync&) {
                return std::string(
                    "Les fichiers du jeu sont en cours de mise à jour côté serveur. Ce n'est pas de ton fait : "
                    "réessaie dans quelques minutes.");
            },
            [](const errors::Runtime& e) { return e.text; },
            [](const errors::Coded& e) { return e.message; },
            [](const errors::Io& e) {
                // The class decides the advice, and the file is added only if naming_file or the
                // code that raised the error supplied one.
                auto text = io_message(classify_io(e.failure));
                if (!e.failure.file.empty()) text += " Fichier concerné : « " + e.failure.file + " ».";
                return text;
            },
            [&](const errors::Json&) { return generic_message(code); },
            [&](const errors::NotFound&) { return generic_message(code); },
            [&](const errors::Internal&) { return generic_message(code); },
            [](const errors::Cancelled&) { return std::string("Opération annulée."); },
        },
        error.value());
}

// Writes the six lowest base-31 digits of `n`, lowest first: 0 gives "aaaaaa", and 32, which is 1
// * 31 + 1, gives "bbaaaa". Higher digits are dropped, so a code can't be turned back into a full
// time.
std::string support_code_from_nanos(Uint128 n) {
    // 31 characters, without i, l, o, 0 and 1, which are easily confused when read aloud or
    // copied. The 31 in the loop must follow any change of length.
    static constexpr char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string code;
    for (int i = 0; i < 6; ++i) {
        code += alphabet[static_cast<unsigned>(n % 31)];
        n /= 31;
    }
    return code;
}

std::string support_code() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Windows reads the clock in 100 ns ticks; keep that resolution so codes match.
    const auto ticks_nanos = nanos < 0 ? 0 : (nanos / 100) * 100;
    // The cast to unsigned needs a value that is not negative; a clock set before 1970 was turned
    // into 0 above and gives "aaaaaa".
    return support_code_from_nanos(static_cast<Uint128>(ticks_nanos));
}

const char* transport_wire(TransportClass klass) {
    switch (klass) {
        case TransportClass::Offline: return "offline";
        case TransportClass::Slow: return "slow";
        case TransportClass::Cut: return "cut";
        case TransportClass::Intercepted: return "intercepted";
        case TransportClass::Stalled: return "stalled";
    }
    // The same answer classify_transport gives when it finds no clue.
    return "cut";
}

const char* io_wire(IoErrorClass klass) {
    switch (klass) {
        case IoErrorClass::DiskFull: return "disk_full";
        case IoErrorClass::AccessDenied: return "access_denied";
        case IoErrorClass::FileBusy: return "file_busy";
        case IoErrorClass::PathTooLong: return "path_too_long";
        case IoErrorClass::Other: return "other";
    }
    return "other";
}

// The errno decides when it is one of those listed. Otherwise `kind` is consulted, which matters
// mainly for errors built by io_other; from it alone only AccessDenied can result.
IoErrorClass classify_io(const IoFailure& f) {
    if (f.os_error) {
        switch (*f.os_error) {
            case ENOSPC:
            case EDQUOT: return IoErrorClass::DiskFull;
            case ENAMETOOLONG: return IoErrorClass::PathTooLong;
            case ETXTBSY:
            case EBUSY: return IoErrorClass::FileBusy;
            case EACCES:
            case EPERM:
            case EROFS: return IoErrorClass::AccessDenied;
            default: break;
        }
    }
    if (f.kind == std::errc::permission_denied) return IoErrorClass::AccessDenied;
    return IoErrorClass::Other;
}

// Reads the whole chain of causes before deciding, since the telling one may sit at any depth.
// Each flag, once set, stays set, and the class is picked at the end by a fixed priority. An empty
// chain gives an empty message and Cut.
TransportFailure classify_transport(const std::vector<TransportCause>& chain, TransportTarget target) {
    bool slow = false, intercepted = false, cut = false, offline = false, connect_phase = false;
    std::vector<std::string> texts;
    for (const auto& c : chain) {
        switch (c.kind) {
            case TransportCause::Kind::Client:
                slow = slow || c.client_timeout;
                // Failing while connecting is weak evidence: it leads to Offline only if nothing
                // more precise turns up. A refused connection sets `cut` as well, and so ends as
                // Cut.
                connect_phase = connect_phase || c.connect_phase;
                break;
            case TransportCause::Kind::Io:
                if (c.io_kind) {
                    switch (*c.io_kind) {
                        case std::errc::connection_refused:
                        case std::errc::connection_reset:
                        case std::errc::connection_aborted:
                        case std::errc::broken_pipe:
                        case std::errc::io_error:  // unexpected end of file
                            cut = true;
                            break;
                        case std::errc::host_unreachable:
                        case std::errc::network_unreachable:
                        case std::errc::network_down: offline = true; break;
                        case std::errc::timed_out: slow = true; break;
                        default: break;
                    }
                }
                break;
            case TransportCause::Kind::Tls:
                // Any TLS failure counts as a cut. An unknown issuer or a pin mismatch raises it
                // to Intercepted, because the certificate received is then not the expected one.
                cut = true;
                intercepted = intercepted || c.tls_pin_mismatch || c.tls_unknown_issuer;
                break;
            case TransportCause::Kind::Other: break;
        }
        // Read for every kind of cause, as a failed name lookup is flagged apart from the kind.
        offline = offline || c.resolve_failed;
        // Wrapped errors often repeat the text of the one below. Only neighbours are merged: "a",
        // "a", "b" becomes "a: b", while "a", "b", "a" keeps all three. The empty test must come
        // first, since back() needs an element.
        if (texts.empty() || texts.back() != c.text) texts.push_back(c.text);
    }
    TransportFailure out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.message += ": ";
        out.message += texts[i];
    }
    out.target = target;
    // The order is the rule: interception outranks a timeout, which outranks a cut, which outranks
    // being offline. An unknown issuer together with a timeout is thus reported as Intercepted,
    // whose advice is the one that helps.
    if (intercepted) out.klass = TransportClass::Intercepted;
    else if (slow) out.klass = TransportClass::Slow;
    else if (cut) out.klass = TransportClass::Cut;
    else if (offline || connect_phase) out.klass = TransportClass::Offline;
    else out.klass = TransportClass::Cut;
    return out;
}

}  // namespace error
// Groups refusals of access with busy files, which classify_io keeps apart. A read-only file
// system (EROFS) is not included, although classify_io counts it as AccessDenied.
bool is_locked_errno(int value) { return value == EACCES || value == EPERM || value == EBUSY || value == ETXTBSY; }

bool is_locked_error(const std::error_code& error) {
    // The same number means something else in another category, so such an error never counts as
    // locked.
    if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
    return is_locked_errno(error.value());
}

bool is_locked_error(const LauncherError& error) {
    const auto* io = error.as<errors::Io>();
    if (!io) return false;
    if (io->failure.os_error) return is_locked_errno(*io->failure.os_error);
    // Without an errno the kind stands in for it, so an io_other error with permission_denied
    // counts as locked, that being EACCES.
    return is_locked_errno(static_cast<int>(io->failure.kind));
}

}  // namespace tolvan
