/*
 * Keeps the realtime link running: a task loops over sign-in check, configuration and session, and
 * the result of each session decides whether the next one starts at once or after a wait. The
 * service and the loop share the configuration cell, the channel set and the subscribe queue
 * through shared pointers. The channel set lasts as long as the service, while each start makes a
 * new queue. The run mutex is held across the join, so start and stop exclude each other, and a
 * separate mutex guards the queue pointer so that subscribing does not wait for a stop.
 */
#include <algorithm>

#include "api/api.hpp"
#include "core/log.hpp"
#include "realtime/realtime.hpp"

namespace tolvan::realtime {
namespace {

using namespace std::chrono_literals;

Result<ReverbConfig> fetch_config(api::ApiState& api) {
    auto raw = TRY(api::request_raw(api, "GET", "/api/v1/realtime/config"));
    if (raw.status < 200 || raw.status > 299) {
        net::Response response;
        response.status = raw.status;
        response.body = raw.body_text;
        // The parser is called for the error it makes of a refusal; the plain HTTP text below
        // covers a refused status for which it reports none.
        auto refused = api::parse_json_response(response);
        if (!refused) return fail(std::move(refused.error()));
        return fail(error::network("realtime config: HTTP " + std::to_string(raw.status)));
    }
    return read_config_text(raw.body_text);
}

// The request runs with the cell unlocked, so cached_config() does not wait for the network. A
// failed fetch leaves the cell empty and the next round asks again.
Result<ReverbConfig> resolve_config(api::ApiState& api, RealtimeService::ConfigCell& cell) {
    {
        std::lock_guard lock(cell.mutex);
        if (cell.config) return *cell.config;
    }
    auto config = TRY(fetch_config(api));
    {
        std::lock_guard lock(cell.mutex);
        cell.config = config;
    }
    log::info(kLogTarget, "realtime: config resolved",
              {{"host", log::escape_control(config.host)},
               {"port", config.port},
               {"scheme", log::escape_control(config.scheme)},
               {"channel", log::escape_control(config.channels.user)}});
    return config;
}

// Stops at the cap: 16 s gives 30 s, not 32 s.
std::chrono::milliseconds doubled(std::chrono::milliseconds backoff) { return std::min(backoff * 2, kMaxBackoff); }

void run_loop(const Context& context, RealtimeService::ConfigCell& config_cell, const ChannelSet& channels,
              SubscribeQueue& queue, std::stop_token stop) {
    log::info(kLogTarget, "realtime: run_loop entered");
    Clock& clock = *context.clock;
    auto backoff = kFirstBackoff;
    std::uint64_t iters = 0;
    // Set once a session has run, so that later ones announce connection.restored to the front
    // end.
    bool reconnect = false;
    bool at_once_taken = false;
    while (!stop.stop_requested()) {
        if (!api::current_access_token(context.api->session())) {
            // With 2 s polls this logs at 0 s, 10 s, 20 s and so on while nobody is signed in.
            if (iters % 5 == 0)
                log::warn(kLogTarget, "realtime: waiting for ApiState session (no token yet)", {{"iters", iters}});
            ++iters;
            if (!clock.sleep_for(kSignInPoll, stop)) break;
            continue;
        }
        auto config = resolve_config(*context.api, config_cell);
        if (!config) {
            log::warn(kLogTarget, "realtime: config fetch failed",
                      {{"error", config.error().display()}, {"backoff_ms", backoff.count()}});
            // Configuration failures and session failures share one back-off, so a mix of both
            // still lengthens the wait.
            if (!clock.sleep_for(backoff, stop)) break;
            backoff = doubled(backoff);
            continue;
        }
        auto end = run_session(context, *config, channels, queue, reconnect, stop);
        // Checked before the outcome is read, so a stop is not logged as a session error.
        if (stop.stop_requested()) break;
        reconnect = true;
        if (end.reconnect == Reconnect::NewSettings) {
            // The server refused these settings: the next attempt asks the backend again.
            std::lock_guard lock(config_cell.mutex);
            config_cell.config.reset();
        }
        if (end.outcome) {
            log::info(kLogTarget, "realtime: session ended cleanly, reconnecting");
            backoff = kFirstBackoff;
            at_once_taken = false;
            continue;
        }
        // A session that stayed live ends the failure streak, as a clean end
        // does: it reconnects at once unless the server's close code asked
        // otherwise, and a failure after that backs off from the first step.
        if (end.stayed_up) {
            backoff = kFirstBackoff;
            at_once_taken = false;
            if (end.reconnect == Reconnect::Backoff) {
                log::warn(kLogTarget, "realtime: session error, reconnecting at once",
                          {{"error", end.outcome.error().display()}});
                continue;
            }
        }
        // Asked to reconnect at once: once, then the back-off, so a server
        // that keeps asking right after the connection does not get a tight loop.
        if (end.reconnect == Reconnect::AtOnce && !at_once_taken) {
            at_once_taken = true;
            log::warn(kLogTarget, "realtime: session error, reconnecting at once",
                      {{"error", end.outcome.error().display()}});
            continue;
        }
        // Pause and NewSettings come here even after a long session, which has reset the wait to 1
        // s.
        log::warn(kLogTarget, "realtime: session error, backing off",
                  {{"error", end.outcome.error().display()}, {"backoff_ms", backoff.count()}});
        if (!clock.sleep_for(backoff, stop)) break;
        backoff = doubled(backoff);
    }
    // From here on sends fail instead of filling a queue that no one reads.
    queue.close_receiver();
    log::warn(kLogTarget, "realtime: run_loop returned (task ended)");
}

}  // namespace

RealtimeService::RealtimeService(Context context)
    : m_context(std::make_shared<const Context>(std::move(context))),
      m_config(std::make_shared<ConfigCell>()),
      m_channels(std::make_shared<ChannelSet>(std::set<std::string>{std::string(kAnnouncements)})) {}

// Joins before the members go away; stop() need not have been called.
RealtimeService::~RealtimeService() {
    std::lock_guard lock(m_run_mutex);
    if (m_loop) {
        m_loop->request_stop();
        m_loop->join();
    }
}

void RealtimeService::start() {
    std::lock_guard lock(m_run_mutex);
    if (m_loop) {
        log::info(kLogTarget, "realtime: start called but already running");
        return;
    }
    log::info(kLogTarget, "realtime: spawning loop");
    // A fresh queue is needed because the previous loop closed its own for good. It is published
    // before the spawn, so a name added meanwhile is queued.
    auto queue = std::make_shared<SubscribeQueue>();
    {
        std::lock_guard subscribe(m_subscribe_mutex);
        m_subscribe_tx = queue;
    }
    m_loop =
        rt::spawn("realtime-loop", [context = m_context, config = m_config, channels = m_channels, queue](
                                       std::stop_token stop) { run_loop(*context, *config, *channels, *queue, stop); });
}

// The loop is joined before the cell is cleared, since a running loop could fill it again. Must
// not be called from the loop's own thread, for example from the update checker callback, as the
// join would wait for itself.
void RealtimeService::stop() {
    std::lock_guard lock(m_run_mutex);
    if (auto loop = std::exchange(m_loop, std::nullopt)) {
        loop->request_stop();
        loop->join();
    }
    {
        std::lock_guard config(m_config->mutex);
        m_config->config.reset();
    }
    std::lock_guard subscribe(m_subscribe_mutex);
    m_subscribe_tx.reset();
}

// The name goes into the set before the queue. Sessions read the set when they begin, so a name
// that cannot be queued is still subscribed by the next one; a known name ends here.
void RealtimeService::subscribe_public(const std::string& name) {
    if (!m_channels->add(name)) return;
    std::lock_guard lock(m_subscribe_mutex);
    const auto channel = log::escape_control(name);
    if (!m_subscribe_tx) {
        log::debug(kLogTarget, "realtime: no active session, will subscribe on next connect", {{"channel", channel}});
        return;
    }
    if (m_subscribe_tx->send(name)) {
        log::info(kLogTarget, "realtime: queued public subscribe", {{"channel", channel}});
    } else {
        log::debug(kLogTarget, "realtime: subscribe_tx send failed (session probably ending)",
                   {{"channel", channel}, {"error", "receiver closed"}});
    }
}

// Returns a copy. Empty before the first fetch, after stop(), and after the server refused the
// settings until they are fetched again.
std::optional<ReverbConfig> RealtimeService::cached_config() const {
    std::lock_guard lock(m_config->mutex);
    return m_config->config;
}

}  // namespace tolvan::realtime
