/*
 * Stands in for the desktop's keyring password dialog: it owns the system prompter's name on the
 * session bus and leaves password requests pending until the test answers. The constructor
 * publishes a shared State and starts a thread that runs the bus connection on its own
 * GMainContext. A request becomes a GTask queued in that State; answer() and dismiss() store the
 * outcome and have the prompter's thread complete the queue. The destructor dismisses what is
 * held, stops the loop and joins the thread.
 */
#include "held_prompter/held_prompter.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>

namespace tolvan::test {

// The mutex guards the flags, the count, the answer and the queue; `changed` is notified when the
// name is acquired and when a password prompt arrives.
struct HeldPrompter::State {
    std::mutex mutex;
    std::condition_variable changed;
    GMainContext* context = nullptr;
    bool registered = false;
    bool quitting = false;
    // Password prompts since construction; answering or closing one doesn't lower it, and
    // confirmations aren't counted.
    int prompts = 0;
    // The answer for the prompts held now and the later ones; none: hold.
    enum class Answer { Hold, Password, Dismiss };
    Answer answer = Answer::Hold;
    std::string password;
    // Password prompts waiting for the answer (on the prompter's thread).
    std::vector<GTask*> held;
    std::thread thread;
};

namespace {

// The one prompter of the process (GObject types are process-wide).
std::shared_ptr<HeldPrompter::State> g_state;
// Guards only the pointer; what it points to has its own mutex.
std::mutex g_state_mutex;

// Returns a shared_ptr copy, so the State outlives the callback that uses it even if g_state is
// reset meanwhile.
std::shared_ptr<HeldPrompter::State> state() {
    std::lock_guard lock(g_state_mutex);
    return g_state;
}

}  // namespace

// A GcrPrompt whose properties are plain storage and whose password prompt
// waits for the test's answer.
struct HeldPrompt {
    // Must stay the first member: GObject and the casts below treat a HeldPrompt pointer as a
    // GObject pointer.
    GObject parent;
    GHashTable* properties;  // name -> GValue*
    // A pointer because GObject allocates the instance as zeroed memory and runs no C++
    // constructor; init and finalize do the new and delete.
    std::string* password;
};
struct HeldPromptClass {
    GObjectClass parent_class;
};

static void held_prompt_iface_init(GcrPromptIface* iface);
// Generates held_prompt_get_type() and held_prompt_parent_class, and expects held_prompt_init and
// held_prompt_class_init under exactly these names.
G_DEFINE_TYPE_WITH_CODE(HeldPrompt, held_prompt, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GCR_TYPE_PROMPT, held_prompt_iface_init))

static void free_value(gpointer value) {
    g_value_unset(static_cast<GValue*>(value));
    g_free(value);
}

static void held_prompt_init(HeldPrompt* self) {
    self->properties = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_value);
    self->password = new std::string;
}

static void held_prompt_finalize(GObject* object) {
    auto* self = reinterpret_cast<HeldPrompt*>(object);
    g_hash_table_unref(self->properties);
    delete self->password;
    G_OBJECT_CLASS(held_prompt_parent_class)->finalize(object);
}

static void held_prompt_set_property(GObject* object, guint, const GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<HeldPrompt*>(object);
    auto* copy = g_new0(GValue, 1);
    g_value_init(copy, pspec->value_type);
    g_value_copy(value, copy);
    // Storage is keyed by name, so the numeric property id is ignored; replacing frees the old key
    // and value through the table's destroy functions.
    g_hash_table_replace(self->properties, g_strdup(pspec->name), copy);
}

static void held_prompt_get_property(GObject* object, guint, GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<HeldPrompt*>(object);
    if (auto* stored = static_cast<GValue*>(g_hash_table_lookup(self->properties, pspec->name)))
        g_value_copy(stored, value);
    else g_param_value_set_default(pspec, value);
}

static void held_prompt_class_init(HeldPromptClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = held_prompt_finalize;
    object_class->set_property = held_prompt_set_property;
    object_class->get_property = held_prompt_get_property;
    gpointer iface = g_type_default_interface_ref(GCR_TYPE_PROMPT);
    guint count = 0;
    GParamSpec** specs = g_object_interface_list_properties(iface, &count);
    // Every property of the GcrPrompt interface has to be overridden by an implementing class. Ids
    // start at 1, as GObject reserves 0, so specs[0] gets id 1.
    for (guint i = 0; i < count; ++i) g_object_class_override_property(object_class, i + 1, specs[i]->name);
    g_free(specs);
    g_type_default_interface_unref(iface);
}

// On the prompter's thread: gives the held prompts the test's answer.
static void answer_held(HeldPrompter::State& s) {
    std::vector<GTask*> tasks;
    {
        std::lock_guard lock(s.mutex);
        if (s.answer == HeldPrompter::State::Answer::Hold) return;
        // Taking the whole queue under the lock means a task is completed either here or in
        // held_prompt_close, never twice.
        tasks.swap(s.held);
    }
    for (GTask* task : tasks) {
        auto* self = static_cast<HeldPrompt*>(g_task_get_source_object(task));
        std::lock_guard lock(s.mutex);
        *self->password = s.password;
        // TRUE makes the finish function return the password; FALSE, for a dismissal, makes it
        // return null without an error.
        g_task_return_boolean(task, s.answer == HeldPrompter::State::Answer::Password);
        g_object_unref(task);
    }
}

static void held_prompt_password_async(GcrPrompt* prompt, GCancellable* cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data) {
    GTask* task = g_task_new(prompt, cancellable, callback, user_data);
    auto s = state();
    {
        std::lock_guard lock(s->mutex);
        ++s->prompts;
        s->held.push_back(task);
        s->changed.notify_all();
    }
    // Called after the lock is released, since answer_held takes the same mutex. If an answer was
    // already given, the new prompt completes now instead of waiting.
    answer_held(*s);
}

static const gchar* held_prompt_password_finish(GcrPrompt* prompt, GAsyncResult* result, GError** error) {
    if (!g_task_propagate_boolean(G_TASK(result), error)) return nullptr;
    // The text stays owned by the prompt object, so the caller must not free it.
    return reinterpret_cast<HeldPrompt*>(prompt)->password->c_str();
}

static void held_prompt_confirm_async(GcrPrompt* prompt, GCancellable* cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data) {
    GTask* task = g_task_new(prompt, cancellable, callback, user_data);
    // Confirmations are never held: they are accepted at once, whatever answer is set.
    g_task_return_int(task, GCR_PROMPT_REPLY_CONTINUE);
    g_object_unref(task);
}

static GcrPromptReply held_prompt_confirm_finish(GcrPrompt*, GAsyncResult* result, GError** error) {
    return static_cast<GcrPromptReply>(g_task_propagate_int(G_TASK(result), error));
}

// The caller closed the prompt: a password still held ends dismissed.
static void held_prompt_close(GcrPrompt* prompt) {
    auto s = state();
    if (!s) return;
    std::vector<GTask*> closed;
    {
        std::lock_guard lock(s->mutex);
        // Only tasks started by this prompt leave the queue; those of other prompts stay held.
        std::erase_if(s->held, [&](GTask* task) {
            if (g_task_get_source_object(task) != prompt) return false;
            closed.push_back(task);
            return true;
        });
    }
    for (GTask* task : closed) {
        g_task_return_boolean(task, FALSE);
        g_object_unref(task);
    }
}

static void held_prompt_iface_init(GcrPromptIface* iface) {
    iface->prompt_password_async = held_prompt_password_async;
    iface->prompt_password_finish = held_prompt_password_finish;
    iface->prompt_confirm_async = held_prompt_confirm_async;
    iface->prompt_confirm_finish = held_prompt_confirm_finish;
    iface->prompt_close = held_prompt_close;
}

namespace {

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* s = static_cast<HeldPrompter::State*>(data);
    std::lock_guard lock(s->mutex);
    s->registered = true;
    s->changed.notify_all();
}

void run(HeldPrompter::State& s) {
    // Makes this context the thread's default, so the bus callbacks and the GTasks created on this
    // thread are dispatched by the loop below.
    g_main_context_push_thread_default(s.context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not the process-wide one g_bus_get_sync shares. Without an address
    // or a connection the loop still runs, but `registered` stays false and wait_registered()
    // times out.
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (error) g_error_free(error);
    GcrSystemPrompter* prompter = nullptr;
    guint owner = 0;
    if (connection) {
        prompter = gcr_system_prompter_new(GCR_SYSTEM_PROMPTER_SINGLE, held_prompt_get_type());
        // Exported before the name is requested, so a caller that sees the name finds the prompter
        // object already there.
        gcr_system_prompter_register(prompter, connection);
        owner = g_bus_own_name_on_connection(connection, "org.gnome.keyring.SystemPrompter",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired, nullptr, &s, nullptr);
    }
    while (true) {
        {
            std::lock_guard lock(s.mutex);
            if (s.quitting) break;
        }
        // Blocks until something happens. A wakeup sent between the check above and this call
        // isn't lost: it makes the iteration return at once.
        g_main_context_iteration(s.context, TRUE);
    }
    // Teardown gives up the name first, then unregisters the prompter, then flushes outgoing
    // messages before the connection is released.
    if (owner) g_bus_unown_name(owner);
    if (prompter) {
        gcr_system_prompter_unregister(prompter, TRUE);
        g_object_unref(prompter);
    }
    if (connection) {
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    // Runs what is still queued without blocking, including a dismissal the main loop had no turn
    // for.
    while (g_main_context_iteration(s.context, FALSE)) {}
    g_main_context_pop_thread_default(s.context);
}

}  // namespace

HeldPrompter::HeldPrompter() : m_state(std::make_shared<State>()) {
    m_state->context = g_main_context_new();
    {
        std::lock_guard lock(g_state_mutex);
        // Published before the thread starts, because the prompt callbacks reach the State only
        // through g_state.
        g_state = m_state;
    }
    m_state->thread = std::thread([s = m_state] { run(*s); });
}

HeldPrompter::~HeldPrompter() {
    dismiss();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->quitting = true;
    }
    // Needed after setting `quitting`, as the thread may be asleep in a blocking iteration. The
    // context is released only after the join.
    g_main_context_wakeup(m_state->context);
    m_state->thread.join();
    g_main_context_unref(m_state->context);
    std::lock_guard lock(g_state_mutex);
    // A HeldPrompter made later may have replaced the pointer; its State must stay in place.
    if (g_state == m_state) g_state.reset();
}

bool HeldPrompter::wait_registered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->registered; });
}

bool HeldPrompter::wait_for_prompts(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    // The count is cumulative: after one answered prompt, waiting for the next takes a count of 2.
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->prompts >= count; });
}

int HeldPrompter::prompts() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->prompts;
}

namespace {

gboolean answer_on_thread(gpointer data) {
    answer_held(*static_cast<HeldPrompter::State*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

void HeldPrompter::answer(const std::string& password) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->answer = State::Answer::Password;
        m_state->password = password;
    }
    // Queued to the prompter's thread, where the tasks were created. The raw State pointer stays
    // valid because the destructor joins that thread before letting go of m_state.
    g_main_context_invoke(m_state->context, answer_on_thread, m_state.get());
}

void HeldPrompter::dismiss() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->answer = State::Answer::Dismiss;
    }
    g_main_context_invoke(m_state->context, answer_on_thread, m_state.get());
}

}  // namespace tolvan::test
