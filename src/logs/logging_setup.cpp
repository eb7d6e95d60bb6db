/*
 * Builds the sinks that log records go through, and the handler that runs when the process
 * terminates. init_logging gathers the console, file and ring sinks, hands them to log::install
 * and returns handles to the same objects. install_panic_hook takes the file and console sinks and
 * keeps them in globals, because a terminate handler receives no arguments.
 */
#include "logs/logging_setup.hpp"

#include <cstdlib>
#include <exception>

namespace tolvan::logs {
namespace {

std::terminate_handler g_previous = nullptr;
// The file the panic record must reach before the process aborts.
std::shared_ptr<DailyFileSink> g_panic_file;
std::shared_ptr<ConsoleSink> g_panic_console;
constexpr std::chrono::milliseconds kPanicFlushLimit{2000};

void panic_hook() {
    std::string payload = "<non-string payload>";
    // Null when std::terminate was called with no exception being handled; the default payload
    // then stays. Rethrowing lets the catch clauses sort the exception by type.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            payload = ex.what();
        } catch (const std::string& s) {
            payload = s;
        } catch (const char* s) {
            payload = s;
        } catch (...) {}
    }
    if (log::enabled(log::Level::Error, "tolvan_launcher_lib"))
        log::error("tolvan_launcher_lib", "a program thread panicked; the process will terminate",
                   {{"location", "<unknown>"}, {"payload", payload}});
    // Bounded: the writer may be the thread that is ending the process.
    if (g_panic_file) (void)g_panic_file->flush_for(kPanicFlushLimit);
    if (g_panic_console) (void)g_panic_console->flush_for(kPanicFlushLimit);
    if (g_previous) g_previous();
    std::abort();
}

}  // namespace

LoggingHandles init_logging(const std::optional<std::filesystem::path>& logs_folder) {
    LoggingHandles handles;
    handles.buffers = std::make_shared<LogBuffers>();
    std::vector<std::shared_ptr<log::Sink>> sinks;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset: the argument is false just for a non-empty value.
    handles.console = std::make_shared<ConsoleSink>(!(no_color && *no_color));
    sinks.push_back(handles.console);
    if (logs_folder) {
        std::error_code ec;
        std::filesystem::create_directories(*logs_folder, ec);
        if (!ec) {
            if (auto file = DailyFileSink::open(*logs_folder, "launcher.log")) {
                handles.file = *file;
                sinks.push_back(*file);
            }
        }
    }
    sinks.push_back(std::make_shared<RingSink>(handles.buffers));
    std::optional<log::Filter> filter;
    if (const char* env = std::getenv("TOLVAN_LOG")) filter = log::Filter::parse(env);
    // A filter still empty here, as when TOLVAN_LOG is unset, becomes info().
    log::install(filter.value_or(log::Filter::info()), std::move(sinks));
    return handles;
}

void install_panic_hook(std::shared_ptr<DailyFileSink> file, std::shared_ptr<ConsoleSink> console) {
    g_panic_file = std::move(file);
    g_panic_console = std::move(console);
    // Installed last, so the handler finds both sinks in place from its first possible run.
    g_previous = std::set_terminate(panic_hook);
}

}  // namespace tolvan::logs
