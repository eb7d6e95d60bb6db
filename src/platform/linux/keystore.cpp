#include "platform/keystore.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "core/clock.hpp"
#include "core/rt.hpp"

namespace tolvan::platform {
namespace {

constexpr const char* kLockedCode = "KEYSTORE_LOCKED";
constexpr const char* kUnansweredCode = "KEYSTORE_UNANSWERED";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.tolvan.launcher.SecretBox",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Whether a session bus can be reached without autolaunching one.
bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
    }
    return false;
}

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Every libsecret call of a key store runs on a thread of the store, which
// owns a main context (its thread default for its whole life): the look-ups
// and writes on one, the unlock prompt on another, so no call ever runs on a
// caller's thread or on a context another caller iterates. Callers queue a job and wait
// for its answer until their deadline (on the store's clock); then the job's
// cancellable is cancelled (which dismisses a prompt) and the caller goes
// on, unless the caller leaves the job to end on its own and hands its late
// answer to `late`. libsecret does not always end a call cancelled during a
// prompt: the thread then stays in it, and jobs queued behind it wait.
class ServiceThread {
public:
    explicit ServiceThread(Clock& clock) : m_clock(clock), m_state(std::make_shared<State>()) {
        m_state->context = g_main_context_new();
        rt::spawn_detached("secret-service", [state = m_state] { run(*state); });
    }
    ~ServiceThread() {
        std::unique_lock lock(m_state->mutex);
        m_state->quitting = true;
        g_main_context_wakeup(m_state->context);
        // A job stuck in a prompt would hold the exit: the thread is left to
        // end whenever it does, holding only its own state.
        if (!m_state->stuck) m_state->changed.wait(lock, [this] { return m_state->ended; });
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    void post(std::function<void()> job) {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
        g_main_context_wakeup(m_state->context);
    }

    // Runs `work` on the thread and waits for it until `limit` passes or
    // `stop` is requested; none then. Given up, the job is cancelled, or,
    // with `late`, left to end on its own: its answer then goes to `late`
    // (on the store's thread).
    template <typename T>
    std::optional<T> call(std::optional<std::chrono::milliseconds> limit, std::stop_token stop,
                          std::function<T(GCancellable*)> work, std::function<void(T)> late = {}) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::optional<T> result;
            std::function<void(T)> late;
            bool abandoned = false;
        };
        auto shared = std::make_shared<Shared>();
        shared->late = std::move(late);
        GCancellable* cancellable = g_cancellable_new();
        g_object_ref(cancellable);
        post([shared, cancellable, work = std::move(work)] {
            T value = work(cancellable);
            g_object_unref(cancellable);
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) {
                shared->late(std::move(value));
                return;
            }
            shared->result.emplace(std::move(value));
            shared->cv.notify_all();
        });
        std::optional<T> out;
        {
            std::unique_lock lock(shared->mutex);
            auto done = [&] { return shared->result.has_value(); };
            if (limit) m_clock.wait_until(lock, shared->cv, m_clock.now() + *limit, stop, done);
            else shared->cv.wait(lock, stop, done);
            if (shared->result) out = std::move(shared->result);
            else shared->abandoned = static_cast<bool>(shared->late);
        }
        if (!out) {
            if (!shared->late) g_cancellable_cancel(cancellable);
            std::lock_guard lock(m_state->mutex);
            m_state->stuck = m_state->running;
        }
        g_object_unref(cancellable);
        return out;
    }

private:
    struct State {
        ~State() { g_main_context_unref(context); }
        GMainContext* context = nullptr;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs;
        bool running = false;  // a job is running
        bool stuck = false;    // the running job outlived its caller's wait
        bool quitting = false;
        bool ended = false;
    };

    static void run(State& state) {
        g_main_context_push_thread_default(state.context);
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(state.mutex);
                if (!state.jobs.empty()) {
                    job = std::move(state.jobs.front());
                    state.jobs.pop_front();
                    state.running = true;
                } else if (state.quitting) {
                    break;
                }
            }
            if (job) {
                job();
                job = nullptr;
                std::lock_guard lock(state.mutex);
                state.running = false;
                state.stuck = false;
                continue;
            }
            // Signals of the service's proxies, until the next job or wake-up.
            g_main_context_iteration(state.context, TRUE);
        }
        {
            std::lock_guard lock(state.mutex);
            state.jobs.clear();
        }
        g_main_context_pop_thread_default(state.context);
        std::lock_guard lock(state.mutex);
        state.ended = true;
        state.changed.notify_all();
    }

    Clock& m_clock;
    std::shared_ptr<State> m_state;
};

// An error that only says the service did not answer in time.
bool timed_out_error(const GError* error) {
    return error && ((error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) ||
                     (error->domain == G_DBUS_ERROR &&
                      (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT)));
}

LauncherError service_error(GError* error) {
    const bool timed_out = timed_out_error(error);
    std::string text = take_message(error);
    return timed_out ? keystore_unanswered(std::move(text)) : error::runtime(std::move(text));
}

// The items holding (service, account), locked ones included; none is unlocked
// or loaded by this search, so it never prompts.
struct Found {
    std::optional<std::string> secret;
    bool locked = false;
};

Result<Found> search(SecretService* service, const std::string& s, const std::string& a, GCancellable* cancellable) {
    GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        cancellable, &error);
    g_hash_table_unref(attributes);
    if (error) return fail(service_error(error));
    Found found;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        if (!found.secret && text) found.secret = std::string(text, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

Result<SecretService*> connect(GCancellable* cancel) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error);
    if (!service) return fail(service_error(error));
    return service;
}

Result<Found> lookup(const std::string& s, const std::string& a, GCancellable* cancel) {
    auto connected = TRY(connect(cancel));
    auto found = search(connected, s, a, cancel);
    g_object_unref(connected);
    return found;
}

// The store's clock for the short waits of a job, let go when the store
// ends: a job may outlive its store (a write left waiting on its prompt).
class Pause {
public:
    explicit Pause(Clock& clock) : m_clock(&clock) {}
    // Sleeps for `delay` on the clock; false once the store ended.
    bool sleep(Clock::Duration delay) {
        std::lock_guard lock(m_mutex);
        return m_clock && m_clock->sleep_for(delay, m_stop.get_token());
    }
    void end() {
        m_stop.request_stop();
        std::lock_guard lock(m_mutex);
        m_clock = nullptr;
    }

private:
    std::mutex m_mutex;
    Clock* m_clock;
    std::stop_source m_stop;
};

// An answer that names no object where the write went: the collection, or
// the alias that names it.
bool no_such_object(const GError* error) {
    return error && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                     (error->domain == G_DBUS_ERROR &&
                      (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)));
}

// The item written into the collection the default alias names now; none
// while that still names no collection.
std::optional<Result<void>> store_at_alias(const std::string& s, const std::string& a, const std::string& label,
                                           const std::string& value, GCancellable* cancel) {
    auto connected = connect(cancel);
    if (!connected) return fail(std::move(connected.error()));
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(*connected, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
    g_object_unref(*connected);
    if (!collection) {
        if (!error || no_such_object(error)) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        return fail(service_error(error));
    }
    GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    SecretValue* secret = secret_value_new(value.c_str(), static_cast<gssize>(value.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection, schema(), attributes, label.c_str(), secret,
                                               SECRET_ITEM_CREATE_REPLACE, cancel, &error);
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    if (item) {
        g_object_unref(item);
        return Result<void>();
    }
    if (no_such_object(error)) {
        g_error_free(error);
        return std::nullopt;
    }
    return fail(service_error(error));
}

// The waits before each new try at the default collection.
constexpr std::array<std::chrono::milliseconds, 4> kRetryDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(200), std::chrono::milliseconds(300),
    std::chrono::milliseconds(500)};

// libsecret writes into the default collection through its alias, and makes
// that collection (the new keyring's prompt) when the alias names none; it
// then writes through the alias again. A collection just made, or the alias
// that is to name it, may still answer "no such object" for a moment: that
// is no refusal. The write is made again into the collection the alias
// names, a few times over a short wait on the store's clock, never through
// a path that would make (and prompt for) another collection; only an
// answer that stands after that fails it.
Result<void> store_secret(const std::string& s, const std::string& a, const std::string& value, Pause& pause,
                          GCancellable* cancel) {
    const std::string label = "Tolvan Launcher (" + a + ")";
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   cancel, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!error) {
        if (!ok) return fail(error::runtime("the Secret Service refused the secret"));
        return {};
    }
    if (!no_such_object(error)) return fail(service_error(error));
    const std::string first = take_message(error);
    for (const auto delay : kRetryDelays) {
        if (delay.count() > 0 && !pause.sleep(delay)) break;
        if (auto stored = store_at_alias(s, a, label, value, cancel)) return std::move(*stored);
    }
    return fail(error::runtime(first));
}

// A service that did not answer in time is not waited for again: every call
// fails at once while one look-up at a time, with no deadline of ours (D-Bus
// ends it), asks whether it answers again. So the boxes opened at a start
// wait once, together, and a service that comes back is used again.
//
// A write that runs out of time is not cancelled: it waits on a prompt (the
// first keyring to create, a locked one to open) that the person may still
// answer, and cancelling it would close that prompt under their eyes. Its
// caller is told the service did not answer; until the write ends, the
// service counts as not answering and later writes fail at once the same
// way. A write that then ends refused (the prompt dismissed) makes later
// writes fail at once for the rest of the process, rather than prompt again.
class SecretServiceKeyStore final : public KeyStore {
public:
    explicit SecretServiceKeyStore(KeyStoreOptions options)
        : m_options(options),
          m_clock(options.clock ? *options.clock : system_clock()),
          m_pause(std::make_shared<Pause>(m_clock)),
          m_thread(m_clock),
          m_prompt_thread(m_clock) {}
    ~SecretServiceKeyStore() override { m_pause->end(); }
    SecretServiceKeyStore(const SecretServiceKeyStore&) = delete;
    SecretServiceKeyStore& operator=(const SecretServiceKeyStore&) = delete;

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        if (m_health->unanswered.load()) {
            probe(std::string(service), std::string(account));
            return fail(still_unanswered());
        }
        using Answer = Result<Found>;
        auto answer = m_thread.call<Answer>(m_options.deadline, std::stop_token{},
                                            [s = std::string(service), a = std::string(account)](GCancellable* cancel) {
                                                return lookup(s, a, cancel);
                                            });
        if (!answer) {
            m_health->unanswered.store(true);
            return fail(timed_out());
        }
        if (!*answer) return fail(std::move(answer->error()));
        if ((*answer)->secret) return std::optional<std::string>(std::move((*answer)->secret));
        if ((*answer)->locked)
            return fail(keystore_locked("the Secret Service holds the secret in a locked collection"));
        return std::optional<std::string>();
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        {
            std::lock_guard lock(m_health->mutex);
            if (m_health->write_waiting) return fail(write_still_waiting());
            if (m_health->writes_refused)
                return fail(
                    error::runtime("the Secret Service refused an earlier write: " + *m_health->writes_refused));
        }
        if (m_health->unanswered.load()) return fail(still_unanswered());
        // Storing may prompt (a default collection to create or unlock).
        auto store = [s = std::string(service), a = std::string(account), value = std::string(secret),
                      pause = m_pause](GCancellable* cancel) { return store_secret(s, a, value, *pause, cancel); };
        // Marked before the call: its late answer may come before the call returns.
        {
            std::lock_guard lock(m_health->mutex);
            m_health->write_waiting = true;
        }
        auto answer =
            m_thread.call<Result<void>>(m_options.deadline, std::stop_token{}, std::move(store),
                                        [health = m_health](Result<void> late) { health->write_ended(late); });
        if (!answer) {
            m_health->unanswered.store(true);
            return fail(timed_out());
        }
        std::lock_guard lock(m_health->mutex);
        m_health->write_waiting = false;
        return std::move(*answer);
    }

    Result<void> unlock(std::string_view service, std::string_view account, std::stop_token stop) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        if (m_health->unanswered.load()) return fail(still_unanswered());
        auto answer = m_prompt_thread.call<Result<bool>>(
            std::nullopt, stop,
            [s = std::string(service), a = std::string(account)](GCancellable* cancel) -> Result<bool> {
                auto connected = connect(cancel);
                if (!connected) return fail(std::move(connected.error()));
                GHashTable* attributes =
                    secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
                GError* error = nullptr;
                // With UNLOCK the search shows the desktop's unlock prompt for
                // a locked item and waits for the person's answer.
                GList* items = secret_service_search_sync(
                    *connected, schema(), attributes,
                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancel, &error);
                g_hash_table_unref(attributes);
                g_object_unref(*connected);
                bool readable = false;
                for (GList* l = items; l; l = l->next)
                    readable = readable || !secret_item_get_locked(static_cast<SecretItem*>(l->data));
                g_list_free_full(items, g_object_unref);
                if (error) return fail(service_error(error));
                return readable;
            });
        if (!answer) return fail(error::cancelled());
        if (!*answer) return fail(std::move(answer->error()));
        if (!**answer) return fail(keystore_locked("the unlock prompt was dismissed"));
        return {};
    }

private:
    struct Health {
        std::atomic<bool> unanswered{false};
        std::atomic<bool> probing{false};
        std::mutex mutex;
        // A write whose caller stopped waiting still waits on the service.
        bool write_waiting = false;
        // Why such a write ended refused.
        std::optional<std::string> writes_refused;

        // The late answer of a write its caller stopped waiting for: the
        // service answers again.
        void write_ended(const Result<void>& answer) {
            std::lock_guard lock(mutex);
            write_waiting = false;
            if (!answer && !is_keystore_unanswered(answer.error())) writes_refused = answer.error().display();
            unanswered.store(false);
        }
    };

    // One look-up queued at a time; an answer of any kind but "no answer"
    // ends the unanswered state.
    void probe(std::string service, std::string account) {
        if (m_health->probing.exchange(true)) return;
        m_thread.post([health = m_health, s = std::move(service), a = std::move(account)] {
            auto answer = lookup(s, a, nullptr);
            if (answer || !is_keystore_unanswered(answer.error())) health->unanswered.store(false);
            health->probing.store(false);
        });
    }

    LauncherError timed_out() const {
        return keystore_unanswered("the Secret Service did not answer within " +
                                   std::to_string(m_options.deadline.count()) + " ms");
    }
    static LauncherError still_unanswered() {
        return keystore_unanswered("the Secret Service has not answered since an earlier call ran out of time");
    }
    static LauncherError write_still_waiting() {
        return keystore_unanswered("an earlier write still waits on the Secret Service (its prompt is open)");
    }

    KeyStoreOptions m_options;
    Clock& m_clock;
    std::shared_ptr<Health> m_health = std::make_shared<Health>();
    std::shared_ptr<Pause> m_pause;
    // Last: its destructor ends the thread before the rest goes.
    ServiceThread m_thread;
    // The unlock prompt waits on the person for as long as they take, and a
    // prompt libsecret does not end on a cancel keeps its thread: it runs on a
    // thread of its own, so the look-ups and the health probe go on beside it
    // (queued behind it, they ran out of time and marked the service silent).
    ServiceThread m_prompt_thread;
};

}  // namespace

LauncherError keystore_locked(std::string detail) {
    return error::coded(kLockedCode, "trousseau verrouill\u00e9", std::move(detail));
}

bool is_keystore_locked(const LauncherError& error) {
    const auto* coded = error.as<errors::Coded>();
    return coded && std::strcmp(coded->code, kLockedCode) == 0;
}

LauncherError keystore_unanswered(std::string detail) {
    return error::coded(kUnansweredCode, "trousseau sans r\u00e9ponse", std::move(detail));
}

bool is_keystore_unanswered(const LauncherError& error) {
    const auto* coded = error.as<errors::Coded>();
    return coded && std::strcmp(coded->code, kUnansweredCode) == 0;
}

std::unique_ptr<KeyStore> make_system_keystore(KeyStoreOptions options) {
    return std::make_unique<SecretServiceKeyStore>(options);
}

}  // namespace tolvan::platform
