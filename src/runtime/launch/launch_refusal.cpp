/*
 * Turns a failed start of Java into a coded refusal the player can act on. spawn_failure_notice
 * first writes the technical detail, then classify reduces the error to a few causes, and each
 * cause selects a code and a French message. Every path ends in launch_refusal, which builds the
 * coded error.
 */
#include "runtime/launch/launch_refusal.hpp"

#include <cerrno>
#include <system_error>

namespace tolvan::runtime::launch {
namespace {

enum class StartFailure { NotFound, AccessDenied, TooLong, Other };

// An error that is not Io carries no system code to judge by, so it falls to Other.
StartFailure classify(const LauncherError& failure) {
    const auto* io = failure.as<errors::Io>();
    if (!io) return StartFailure::Other;
    int code = 0;
    if (io->failure.os_error) {
        code = *io->failure.os_error;
    } else {
        // Without a raw system number, the numeric value of the kind goes through the same errno
        // cases below.
        code = static_cast<int>(io->failure.kind);
    }
    switch (code) {
        case ENOENT:
        // ENOTDIR means that a parent in the path is not a folder, so Java cannot be there either.
        case ENOTDIR: return StartFailure::NotFound;
        case EACCES:
        case EPERM: return StartFailure::AccessDenied;
        case E2BIG: return StartFailure::TooLong;
        default: return StartFailure::Other;
    }
}

// Prefers the system's own wording for the number, and otherwise falls back to the error's display
// text.
std::string system_error_text(const LauncherError& failure) {
    if (const auto* io = failure.as<errors::Io>(); io && io->failure.os_error)
        return std::error_code(*io->failure.os_error, std::generic_category()).message();
    return failure.display();
}

}  // namespace

LauncherError launch_refusal(const char* code, std::string message, std::string detail) {
    return error::coded(code, std::move(message), std::move(detail), false);
}

LauncherError spawn_failure_notice(const fs::path& java_path, const LauncherError& failure) {
    // Built before the switch because every branch needs it; only one branch runs, so each may
    // move it.
    std::string detail = "spawn java (" + java_path.string() + "): " + system_error_text(failure);
    switch (classify(failure)) {
        case StartFailure::NotFound:
            return launch_refusal("java_missing",
                                  "Java a disparu de ton ordinateur (souvent supprimé par un antivirus ou un nettoyage "
                                  "de disque). Clique à nouveau sur « Jouer » : le launcher le retéléchargera.",
                                  std::move(detail));
        case StartFailure::AccessDenied: {
            std::string name = java_path.filename().string();
            // A path ending in "/" has an empty filename, which would leave the quotes in the
            // message empty.
            if (name.empty()) name = "java";
            return launch_refusal("java_blocked",
                                  "Ton système ou ton antivirus a empêché Java de démarrer. Autorise « " + name +
                                      " » (dossier Tolvan) dans ton antivirus, puis relance le jeu.",
                                  std::move(detail));
        }
        case StartFailure::TooLong:
            // A restart changes nothing: the same command line is refused again.
            return launch_refusal("java_spawn_failed",
                                  "Java n'a pas pu démarrer : sa ligne de commande est plus longue que ce que ton "
                                  "système accepte. Choisis un dossier des jeux au chemin plus court (Paramètres), "
                                  "puis relance le jeu.",
                                  std::move(detail));
        // Leaves the switch for the general message below, which shares its code with the TooLong
        // case but advises a restart.
        case StartFailure::Other: break;
    }
    return launch_refusal("java_spawn_failed",
                          "Java n'a pas pu démarrer. Relance le jeu ; si ça revient, redémarre ton ordinateur.",
                          std::move(detail));
}

}  // namespace tolvan::runtime::launch
