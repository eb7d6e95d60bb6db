#include "shell/gtk/start_failure.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

namespace tolvan::shell {
namespace {

constexpr const char* kTitle = "Tolvan Launcher n'a pas pu démarrer";

std::string details(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder) {
    std::string text = start_failure_words(fatal_text);
    text += "\n\nDétail : " + fatal_text;
    if (log_folder) text += "\nJournal : " + log_folder->string();
    return text;
}

void notify(const std::string& title, const std::string& body) {
    const gchar* argv[] = {"notify-send",
                           "--app-name=Tolvan Launcher",
                           "--urgency=critical",
                           "--icon=dialog-error",
                           title.c_str(),
                           body.c_str(),
                           nullptr};
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, nullptr, &error))
        g_clear_error(&error);
}

}  // namespace

std::string start_failure_words(const std::string& fatal_text) {
    if (fatal_text.find("[SEC-001]") != std::string::npos)
        return "Ce programme est endommagé : la clé qui vérifie les jeux est illisible. Réinstalle le launcher.";
    if (fatal_text.starts_with("Failed to setup app"))
        return "Le dossier de données du launcher est inaccessible : vérifie qu'il existe et t'appartient.";
    return "Une erreur l'a arrêté pendant son démarrage. Relance-le ; si ça recommence, réinstalle-le.";
}

void show_notice(const std::string& title, const std::string& body) {
    if (::isatty(STDERR_FILENO)) return;
    if (!gtk_init_check(nullptr, nullptr)) return notify(title, body);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    // In the launcher's words whatever the system's language.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Fermer", GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tolvan Launcher");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

void show_start_failure(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder) {
    show_notice(kTitle, details(fatal_text, log_folder));
}

}  // namespace tolvan::shell
