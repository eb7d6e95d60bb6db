#include "fake_backend/fake_backend.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fake_backend/oauth_server.hpp"
#include "fake_backend/session_routes.hpp"

namespace tolvan::fake {
namespace {

// The size check has to come first, since std::equal reads as many characters of b as a has. The
// casts keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A request that names this path itself has no pending answer and gets 404 from answer_scripted().
constexpr const char* kScriptedPath = "/__tolvan_fake_scripted__";

std::string key_of(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

// Loads the chain into the server's TLS context: leaf key, leaf, intermediate,
// then the extra certificates in order.
bool setup_tls(SSL_CTX& ctx, const test_pki::Chain& chain, const std::vector<std::string>& extra_sent_pem) {
    // Gives null for unreadable PEM. The BIO reads the string in place, so it is freed here, while
    // the caller owns the certificate.
    auto read_cert = [](const std::string& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return cert;
    };
    BIO* key_bio = BIO_new_mem_buf(chain.leaf.key_pem.data(), static_cast<int>(chain.leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    X509* leaf = read_cert(chain.leaf.cert_pem);
    X509* inter = read_cert(chain.intermediate.cert_pem);
    // From here on each step runs only if all earlier ones worked, while the frees at the end run
    // in either case; OpenSSL's free functions accept null.
    bool ok = key && leaf && inter;
    // The certificate goes in before its key, so that OpenSSL can check the two against each
    // other.
    ok = ok && SSL_CTX_use_certificate(&ctx, leaf) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // add1 takes a reference of its own, so the certificate is still freed below.
    ok = ok && SSL_CTX_add1_chain_cert(&ctx, inter) == 1;
    for (const auto& pem : extra_sent_pem) {
        X509* extra = read_cert(pem);
        ok = ok && extra && SSL_CTX_add1_chain_cert(&ctx, extra) == 1;
        X509_free(extra);
    }
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    EVP_PKEY_free(key);
    X509_free(leaf);
    X509_free(inter);
    return ok;
}

// The player's own routes: every one needs the bearer, including routes
// mounted later by whoever extends the fake.
bool is_account_path(std::string_view path) { return path == "/api/v1/me" || path.starts_with("/api/v1/me/"); }

// Shared by unauthorized_once() and the account check in pre_route(), so a client cannot tell a
// scripted refusal from a real one.
Answer unauthorized() {
    return {.status = 401,
            .body = R"({"error":"invalid_token"})",
            .headers = {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}};
}

}  // namespace

// Returns the first match, whatever the case of the name. A missing header and an empty one both
// give an empty string; has_header() tells them apart.
std::string LoggedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool LoggedRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Each byte gives two digits, so 16 bytes make 32 characters; 0xa7 becomes 'a' (10) and '7'. The
// generator is per thread, so callers on different threads need no lock.
std::string random_hex(std::size_t bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(rng() & 0xff);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string http_date(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one static buffer between server
    // threads. Time zero gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, well inside buf.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Turns "a=1+2&b=%41" into a = "1 2" and b = "A". A key without '=' gets an empty value, and of a
// repeated key the first value stays, because emplace does not overwrite.
std::map<std::string, std::string> parse_form(std::string_view body) {
    auto decode = [](std::string_view in) {
        std::string out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '+') {
                out += ' ';
            } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
                // Skips the two digits; the loop's own step skips the '%'.
                i += 2;
            } else {
                out += in[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        // Splits at the first '=' only: "a=b=c" gives the key a and the value "b=c".
        const auto eq = pair.find('=');
        const std::string key = decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        out.emplace(key, value);
        // Needed for the last pair: npos + 1 wraps to 0, so nothing would be removed and the loop
        // would not end.
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

// Without a chain the server speaks plain HTTP. The chain is borrowed, not copied, while the extra
// certificates are copied into the setup callback. Everything that shapes the server, from the
// thread pool to the routes, is set here, before it can listen.
FakeBackend::FakeBackend(Options options)
    : m_options(options), m_oauth(std::make_unique<OAuthServer>()), m_sessions(std::make_unique<SessionRoutes>()) {
    if (m_options.chain) {
        const test_pki::Chain* chain = m_options.chain;
        m_server = std::make_unique<httplib::SSLServer>(
            [chain, extra = m_options.extra_sent_pem](SSL_CTX& ctx) { return setup_tls(ctx, *chain, extra); });
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    const int threads = m_options.threads;
    // The server takes ownership of the pool. An open connection holds one of its threads, also
    // while idle, so the thread count limits how many connections are served at once.
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    m_server->set_keep_alive_timeout(2);
    using Closing = Options::Closing;
    // Head and body go out at once, as from a real host; a body held back
    // for the acknowledgement of the head costs each answer 40 ms.
    if (m_options.closing != Closing::Announced) m_server->set_tcp_nodelay(true);
    if (m_options.closing == Closing::AfterEachAnswer) {
        // One answer a connection; the "Connection: close" this makes the
        // server write is taken out again after routing. The close follows
        // the answer a moment later (the logger runs once it has gone out),
        // as over a real network: a close_notify right behind the answer
        // would be read with it, and the client would know before reusing.
        m_server->set_keep_alive_max_count(1);
        m_server->set_logger([](const httplib::Request&, const httplib::Response&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    } else if (m_options.closing == Closing::WhenIdle) {
        // The request limit of 2^30 is out of a test's reach, which leaves one idle second as the
        // reason for the server to close.
        m_server->set_keep_alive_timeout(1);
        m_server->set_keep_alive_max_count(std::size_t{1} << 30);
    }
    m_server->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
    m_server->set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { post_route(req, res); });
    // Scripted requests are re-routed here, after the server has read their body.
    auto scripted = [this](const httplib::Request& req, httplib::Response& res) { answer_scripted(req, res); };
    // The server keeps handlers by method, so each method that can be scripted needs its own
    // entry; HEAD goes through the Get one.
    m_server->Get(kScriptedPath, scripted);
    m_server->Post(kScriptedPath, scripted);
    m_server->Put(kScriptedPath, scripted);
    m_server->Patch(kScriptedPath, scripted);
    m_server->Delete(kScriptedPath, scripted);
    m_server->Options(kScriptedPath, scripted);
    m_server->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("tolvan fake backend\n", "text/plain");
    });
    m_oauth->mount(*m_server);
    m_sessions->mount(*m_server, *m_oauth);
}

// The listener thread has to be joined first: destroying a std::thread that is still joinable ends
// the program.
FakeBackend::~FakeBackend() { stop(); }

// Apart from start() so that the port, and with it url() and resolve(), is known before the server
// runs. A port of 0 or less in the options takes any free one. On failure m_port is not positive,
// and a later call tries again.
bool FakeBackend::bind() {
    if (m_bound) return true;
    if (m_options.port > 0) m_port = m_server->bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
    else m_port = m_server->bind_to_any_port("127.0.0.1");
    m_bound = m_port > 0;
    return m_bound;
}

bool FakeBackend::start() {
    if (m_started) return true;
    if (!bind()) return false;
    m_started = true;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Accepting starts as soon as listen_after_bind runs; wait for it so the
    // first request never races the listener thread.
    for (int i = 0; i < 2000 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The server has to stop before the join, because listen_after_bind() returns only then. Clearing
// m_bound makes a later start() bind again; if the port was picked freely it may change, so URLs
// and resolve entries have to be fetched anew. Log and scripts stay.
void FakeBackend::stop() {
    if (!m_started) return;
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_started = false;
    m_bound = false;
}

// Good only after bind(), which sets the port. The path is appended as it is and needs its leading
// slash.
std::string FakeBackend::url(std::string_view path, std::string_view host) const {
    return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(m_port) +
           std::string(path);
}

std::string FakeBackend::ip_url(std::string_view path) const { return url(path, "127.0.0.1"); }

// Entries read host:port:address and carry the bound port, so they too have to be taken after
// bind().
std::vector<std::string> FakeBackend::resolve() const {
    std::vector<std::string> out;
    for (std::string_view host : {test_pki::kApiHost, test_pki::kDownloadHost, test_pki::kJavaHost})
        out.push_back(std::string(host) + ":" + std::to_string(m_port) + ":127.0.0.1");
    return out;
}

// The root and the pins come from the trusted test chain whichever chain this backend serves, so a
// backend with another chain meets a client that expects the trusted one. The Java host is
// resolved but gets no pins.
net::ClientConfig FakeBackend::client_config() const {
    net::ClientConfig config;
    config.user_agent = "TolvanLauncher/test";
    config.extra_ca_pem = test_pki::trusted().root.cert_pem;
    const std::vector<std::string> pins = {test_pki::trusted().leaf.spki_pin,
                                           test_pki::trusted().intermediate.spki_pin};
    config.pins = {
        {std::string(test_pki::kApiHost), pins},
        {std::string(test_pki::kDownloadHost), pins},
    };
    config.resolve = resolve();
    return config;
}

// Stays in force until replaced or cleared. The key is method and path without the query, so one
// script answers all queries on that path.
void FakeBackend::script(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_scripts[key_of(method, path)] = std::move(answer);
}

// Numbers start at 1 and count requests with this method and path, scripted ones included.
// clear_log() restarts the count, after which the same script can match again.
void FakeBackend::script_nth(std::string method, std::string path, int number, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_nth_scripts[{key_of(method, path), number}] = std::move(answer);
}

// Answers queue up: two calls serve the next two matching requests in order, ahead of the numbered
// and the lasting scripts.
void FakeBackend::script_once(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_once_scripts[key_of(method, path)].push_back(std::move(answer));
}

void FakeBackend::unauthorized_once(std::string method, std::string path) {
    script_once(std::move(method), std::move(path), unauthorized());
}

void FakeBackend::clear_scripts() {
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
    m_nth_scripts.clear();
    m_once_scripts.clear();
}

// A copy, so the caller can read it while requests keep coming. The body of a request still being
// answered is empty until post_route() fills it in.
std::vector<LoggedRequest> FakeBackend::requests() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<LoggedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(m_mutex);
    std::vector<LoggedRequest> out;
    for (const auto& r : m_log)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeBackend::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

void FakeBackend::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
    // These are positions in m_log. Kept, they would let a request still under way write its body
    // into a later request's entry.
    m_in_flight.clear();
    m_counts.clear();
}

void FakeBackend::set_date_offset(std::chrono::seconds offset) {
    std::lock_guard lock(m_mutex);
    m_date_offset = offset;
    // A raw value takes precedence in date_header_value(), so the offset would have no effect
    // while one is set.
    m_raw_date.reset();
}

void FakeBackend::set_date_header(std::optional<std::string> raw) {
    std::lock_guard lock(m_mutex);
    m_raw_date = std::move(raw);
}

void FakeBackend::set_send_date(bool send) {
    std::lock_guard lock(m_mutex);
    m_send_date = send;
}

// An empty result means that no header is sent. Sending switched off wins over a raw value, and
// that wins over the shifted clock.
std::string FakeBackend::date_header_value() const {
    std::lock_guard lock(m_mutex);
    if (!m_send_date) return {};
    if (m_raw_date) return *m_raw_date;
    return http_date(std::chrono::system_clock::now() + m_date_offset);
}

// A ttl of zero or less gives a token that has already expired, handy for testing refusals.
FakeBackend::DownloadToken FakeBackend::issue_download_token(std::chrono::seconds ttl) {
    DownloadToken issued{"dlt-" + random_hex(16), std::chrono::system_clock::now() + ttl};
    std::lock_guard lock(m_mutex);
    m_download_tokens[issued.token] = issued.expires;
    return issued;
}

void FakeBackend::accept_download_token(std::string token, std::chrono::system_clock::time_point expires) {
    std::lock_guard lock(m_mutex);
    m_download_tokens[std::move(token)] = expires;
}

bool FakeBackend::download_token_valid(std::string_view token) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_download_tokens.find(token);
    // The comparison is strict: a token is refused from the very instant it expires.
    return it != m_download_tokens.end() && std::chrono::system_clock::now() < it->second;
}

// On false the 401 is already filled in and the caller should just return. The scheme has to be
// written exactly "Bearer " with one space; what follows the 7 characters is the token.
bool FakeBackend::require_download_token(const httplib::Request& request, httplib::Response& response) const {
    const std::string auth = request.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (auth.starts_with(prefix) && download_token_valid(std::string_view(auth).substr(prefix.size()))) return true;
    response.status = 401;
    response.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
    response.set_content(R"({"error":"invalid_download_token"})", "application/json");
    return false;
}

// The function keeps `this`, so the backend must outlive each route that uses it.
std::function<bool(const httplib::Request&, httplib::Response&)> FakeBackend::download_token_guard() const {
    return [this](const httplib::Request& request, httplib::Response& response) {
        return require_download_token(request, response);
    };
}

FakeBackend::HandlerResponse FakeBackend::pre_route(const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(m_mutex);
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    logged.remote_port = req.remote_port;
    const auto q = req.target.find('?');
    // Taken from the raw target, so it is still percent-encoded: "/a?x=%41" logs "x=%41".
    if (q != std::string::npos) logged.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
    const std::string key = key_of(req.method, req.path);
    // Counted before a script is chosen, so a queued answer uses up a number too: if it serves
    // request 2, the script for number 2 is passed over, as the next request is number 3.
    logged.number = ++m_counts[key];
    std::optional<Answer> answer;
    if (auto once = m_once_scripts.find(key); once != m_once_scripts.end() && !once->second.empty()) {
        answer = std::move(once->second.front());
        once->second.pop_front();
    } else if (auto it = m_nth_scripts.find({key, logged.number}); it != m_nth_scripts.end()) answer = it->second;
    else if (auto it2 = m_scripts.find(key); it2 != m_scripts.end()) answer = it2->second;
    // Checked after the scripts, so a scripted account route answers without a bearer.
    if (!answer && is_account_path(req.path) && !m_oauth->authorized_user(req)) answer = unauthorized();
    // The size before the push is the index of the new entry: with three requests logged, this one
    // gets 3. post_route() needs it because the body has not been read yet.
    m_in_flight[&req] = m_log.size();
    m_log.push_back(std::move(logged));
    if (answer) {
        m_pending[&req] = std::move(*answer);
        // The server reads the body only after this handler; routing the request
        // to the scripted handler keeps the connection in step and the real
        // route's side effects out.
        const_cast<httplib::Request&>(req).path = kScriptedPath;
    }
    return HandlerResponse::Unhandled;
}

void FakeBackend::answer_scripted(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(&req);
        if (it == m_pending.end()) {
            res.status = 404;
            return;
        }
        // Moved out under the lock but applied after it: apply() may sleep, runs the test's hook,
        // and takes m_mutex itself through date_header_value().
        answer = std::move(it->second);
        m_pending.erase(it);
    }
    apply(answer, res);
}

void FakeBackend::post_route(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_in_flight.find(&req); it != m_in_flight.end()) {
            if (it->second < m_log.size()) m_log[it->second].body = req.body;
            m_in_flight.erase(it);
        }
        // Usually gone already. An answer no handler picked up must not stay, or a later request
        // at the same address could get it.
        m_pending.erase(&req);
    }
    // A Date that a route or a script set is kept. The block above has ended by now because
    // date_header_value() locks again.
    if (!res.has_header("Date")) {
        const std::string date = date_header_value();
        if (!date.empty()) res.set_header("Date", date);
    }
    if (m_options.closing == Options::Closing::AfterEachAnswer) res.headers.erase("Connection");
}

// The hook runs first, then the delay, and only then is the answer filled in, so a computed Date
// shows the time after the wait. The delay holds one pool thread.
void FakeBackend::apply(const Answer& answer, httplib::Response& res) {
    if (answer.before) answer.before();
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (!res.has_header("Date")) {
        const std::string date = date_header_value();
        if (!date.empty()) res.set_header("Date", date);
    }
    if (answer.cut_after) {
        // The provider runs after this method has returned, when the answer may be gone, so it
        // shares a copy of the body.
        auto body = std::make_shared<std::string>(answer.body);
        const std::size_t cut = std::min(*answer.cut_after, body->size());
        // Announces the whole body but sends only part. With 100 bytes and a cut at 40, the first
        // call writes 40 and the next, at offset 40, fails. A cut at or past the end sends
        // everything.
        res.set_content_provider(body->size(), answer.content_type,
                                 [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < cut) {
                                         sink.write(body->data() + offset, cut - offset);
                                         return true;
                                     }
                                     // Failing the provider makes the server drop the connection.
                                     return false;
                                 });
        return;
    }
    // An empty body still gets its content type, except with 204, which by definition has no
    // content.
    if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.content_type);
}

}  // namespace tolvan::fake
