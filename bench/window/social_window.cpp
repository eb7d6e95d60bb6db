// The launcher's front end in a WebKitGTK window as the launcher opens it
// (its renderer choice, its size), for the chat and friends bench
// (frontend/bench/social.webkit.ts): the page at <url> runs <script> at
// document start (the fake bridge and the bench's own steps). The page asks
// for the web process's processor time through the "bench" message handler:
// "cpu" answers {"process_ns", "main_ns"} (every thread of the page's
// process, from its CPU clock, and its main thread, from the scheduler's
// count), "background" gives the focus to another window of the program and
// "front" takes it back (the page sees its window's blur and focus, as when
// the player turns to another program), "done:<line>" prints the line and
// ends the program.
//
//   social_window <url> <script> [width height]

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_renderer.hpp"
#include "support/virtual_display.hpp"

namespace {

struct ProcessInfo {
    std::string name;
    pid_t parent = 0;
};

// Every process by pid: its name and its parent, from /proc/<pid>/stat.
std::map<pid_t, ProcessInfo> processes() {
    std::map<pid_t, ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        out[pid] = {line.substr(open + 1, close - open - 1), parent};
    }
    ::closedir(proc);
    return out;
}

std::int64_t process_cpu_ns(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The main thread's time on a processor (ns), as the scheduler counts it.
std::int64_t main_thread_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    std::int64_t ns = -1;
    return in >> ns ? ns : -1;
}

// The page's process: the busiest WebKitWebProcess descended from this one
// (the sandbox puts it under its own launcher processes).
pid_t web_process() {
    const auto all = processes();
    pid_t best = -1;
    std::int64_t best_ns = -1;
    for (const auto& [pid, info] : all) {
        if (!info.name.starts_with("WebKitWebProces")) continue;
        bool ours = false;
        for (pid_t up = info.parent; up > 1 && !ours;) {
            ours = up == ::getpid();
            const auto found = all.find(up);
            up = found == all.end() ? 0 : found->second.parent;
        }
        const auto ns = process_cpu_ns(pid);
        if (ours && ns > best_ns) {
            best = pid;
            best_ns = ns;
        }
    }
    return best;
}

pid_t g_web_process = -1;
GtkWidget* g_window = nullptr;
GtkWidget* g_other_window = nullptr;

// Moves the focus to a small window of its own, or back to the page's.
void focus_other_window(bool other) {
    if (other && !g_other_window) {
        g_other_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(g_other_window), 64, 64);
        gtk_widget_show_all(g_other_window);
    }
    gtk_window_present(GTK_WINDOW(other ? g_other_window : g_window));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    char* raw = jsc_value_to_string(message);
    const std::string text = raw ? raw : "";
    g_free(raw);
    std::string answer = "null";
    if (text == "cpu") {
        if (g_web_process <= 0) g_web_process = web_process();
        answer = "{\"process_ns\":" + std::to_string(process_cpu_ns(g_web_process)) +
                 ",\"main_ns\":" + std::to_string(main_thread_cpu_ns(g_web_process)) +
                 ",\"pid\":" + std::to_string(g_web_process) + "}";
    } else if (text == "background" || text == "front") {
        focus_other_window(text == "background");
    } else if (text.starts_with("done:")) {
        std::printf("%s\n", text.substr(5).c_str());
        std::fflush(stdout);
        gtk_main_quit();
    } else if (text.starts_with("log:")) {
        std::fprintf(stderr, "page: %s\n", text.substr(4).c_str());
    }
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: social_window <url> <script> [width height]\n");
        return 2;
    }
    if (!tolvan::bench::ensure_display(argc, argv)) return 1;
    std::ifstream in(argv[2]);
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (script.empty()) {
        std::fprintf(stderr, "social_window: no script in %s\n", argv[2]);
        return 2;
    }
    // As the launcher does first thing.
    if (tolvan::shell::choose_web_renderer()) tolvan::shell::keep_gl_drivers_out_of_window_process();
    gtk_init(nullptr, nullptr);
    const int width = argc >= 5 ? std::atoi(argv[3]) : 1280;
    const int height = argc >= 5 ? std::atoi(argv[4]) : 800;
    GtkWidget* window = g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The page's console on standard error, where a failing step shows why.
    if (std::getenv("SOCIAL_WINDOW_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
