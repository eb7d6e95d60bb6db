/*
 * Turns the reason a start failed into French text and puts it before the player.
 * show_start_failure builds the body with start_failure_text, whose first sentence comes from
 * start_failure_words, and hands it to show_notice. That function picks the channel: nothing on a
 * terminal, a modal dialog when GTK can open a display, otherwise a critical desktop notification.
 */
#include "shell/gtk/start_failure.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/notifications.hpp"

namespace tolvan::shell {
namespace {

constexpr const char* kTitle = "Tolvan Launcher n'a pas pu démarrer";

// Best effort: the reason is already on the standard error and in the
// system log.
void notify(const std::string& title, const std::string& body) {
    (void)platform::show_notification(title, body, platform::Urgency::Critical);
}

}  // namespace

std::string start_failure_text(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder,
                               LogFile log_file) {
    std::string text = start_failure_words(fatal_text);
    text += "\n\nDétail : " + fatal_text;
    // Written counts only together with a folder. Written without one falls through to the last
    // branch, so the empty optional is never dereferenced.
    if (log_file == LogFile::Written && log_folder) text += "\nJournal : " + log_folder->string();
    else if (log_folder) text += "\nJournal : aucun, rien n'a pu être écrit dans " + log_folder->string();
    else text += "\nJournal : aucun, le launcher n'a pas de dossier de données";
    return text;
}

std::string start_failure_words(const std::string& fatal_text) {
    // The tag is looked for anywhere in the text and before the prefix test, so "Failed to setup
    // app: [SEC-001] ..." gets the damaged-program words rather than the data folder ones.
    if (fatal_text.find("[SEC-001]") != std::string::npos)
        return "Ce programme est endommagé : la clé qui vérifie les jeux est illisible. Réinstalle le launcher.";
    if (fatal_text.starts_with("Failed to setup app"))
        return "Le dossier de données du launcher est inaccessible : vérifie qu'il existe et t'appartient.";
    return "Une erreur l'a arrêté pendant son démarrage. Relance-le ; si ça recommence, réinstalle-le.";
}

void show_notice(const std::string& title, const std::string& body) {
    if (::isatty(STDERR_FILENO)) return;
    // Unlike gtk_init, this returns false instead of ending the process when no display opens,
    // which leaves room for the notification.
    if (!gtk_init_check(nullptr, nullptr)) return notify(title, body);
    // Both text arguments are printf formats, hence "%s": a percent sign in a path or an error
    // would otherwise be read as a conversion.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    // In the launcher's words whatever the system's language.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Fermer", GTK_RESPONSE_CLOSE);
    // The task bar and a screen reader name the dialog by its title, not
    // by its kind ("Error" in the system's language).
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The dialog's own loop has ended by now, so the pending events are run by hand to let the
    // window leave the screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

void show_start_failure(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder,
                        LogFile log_file) {
    show_notice(kTitle, start_failure_text(fatal_text, log_folder, log_file));
}

}  // namespace tolvan::shell
