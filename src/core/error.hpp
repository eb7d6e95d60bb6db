#pragma once

// The program's one error type, its public kinds and its texts (the payload
// that carries it to the front end: core/error_json.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace tolvan {

// Peer of a failed request; chosen by the caller, never derived from the failure.
enum class TransportTarget : std::uint8_t { ServiceHost = 0, DownloadServer = 1, JavaProvider = 2 };

enum class TransportClass : std::uint8_t { Offline = 0, Slow = 1, Cut = 2, Intercepted = 3, Stalled = 4 };

enum class IoErrorClass : std::uint8_t { DiskFull = 0, AccessDenied = 1, FileBusy = 2, PathTooLong = 3, Other = 4 };

struct TransportFailure {
    std::string message;
    TransportTarget target = TransportTarget::ServiceHost;
    TransportClass klass = TransportClass::Cut;
};

enum class HttpReason : std::uint8_t { BranchReserved, VersionMissing, DownloadRefused, LauncherOutdated };

struct BanDetails {
    std::optional<std::string> public_reason_code;
    std::optional<std::string> reason;
    std::optional<std::string> expires_at;
    std::optional<std::string> support_url;
    std::optional<std::string> message;
    std::optional<std::string> scope;
    std::optional<std::string> scope_label;
};

struct ClockSkewInfo {
    std::string sign;
    std::int64_t skew_seconds = 0;
    bool suspended = false;
};

// Failures of the OAuth sign-in callback.
struct OAuthFlowError {
    enum class Kind : std::uint8_t {
        NoPendingFlow,
        StateMismatch,
        TokenRefused,
        TokenUnreachable,
        TokenResponseInvalid,
        CompletedElsewhere,
    };
    Kind kind = Kind::NoPendingFlow;
    std::uint16_t status = 0;  // TokenRefused only
};

// An I/O failure: what was being done, and the OS error code when there is one.
struct IoFailure {
    std::string text;
    std::optional<int> os_error;  // errno value
    std::errc kind{};             // portable kind, also set when os_error is absent
    // The game file the failure kept from its place, as the player knows it
    // ("libs/core.jar"); named in the player's text when set.
    std::string file{};
};

namespace errors {
struct Auth {
    std::string text;
};
struct OAuthFlow {
    OAuthFlowError error;
};
struct Network {
    std::string text;
};
struct Transport {
    TransportFailure failure;
};
struct Http {
    std::optional<std::uint64_t> retry_after;
    std::string support_code;
    std::uint16_t status = 0;
    std::optional<HttpReason> reason;
};
struct AccountBanned {
    std::shared_ptr<const BanDetails> ban;
};
struct ClockSkew {
    ClockSkewInfo skew;
};
// A signature that does not verify. `text` says which and why, for logs and
// the payload's detail (empty: a game manifest's).
struct InvalidSignature {
    std::string text;
};
struct ChecksumMismatch {
    std::string path, expected, got;
};
struct ContentOutOfSync {
    std::string path, expected, served;
};
struct Runtime {
    std::string text;
};
struct Coded {
    std::string message;
    std::string detail;
    const char* code = "";
    bool network = false;
};
struct Io {
    IoFailure failure;
};
struct Json {
    std::string text;
};
struct NotFound {
    std::string text;
};
struct Internal {
    std::string text;
};
struct Cancelled {};
}  // namespace errors

class LauncherError {
public:
    using Variant = std::variant<errors::Auth, errors::OAuthFlow, errors::Network, errors::Transport, errors::Http,
                                 errors::AccountBanned, errors::ClockSkew, errors::InvalidSignature,
                                 errors::ChecksumMismatch, errors::ContentOutOfSync, errors::Runtime, errors::Coded,
                                 errors::Io, errors::Json, errors::NotFound, errors::Internal, errors::Cancelled>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    LauncherError(V&& v) : m_value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

    const Variant& value() const { return m_value; }
    template <typename V>
    const V* as() const {
        return std::get_if<V>(&m_value);
    }
    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(m_value);
    }

    // The public kind the front end switches on ("network", "http", ...).
    const char* kind() const;
    // The developer text (mostly English), used in logs and the payload's detail.
    std::string display() const;

private:
    Variant m_value;
};

namespace error {
__extension__ using Uint128 = unsigned __int128;

// Short constructors for the common variants.
inline LauncherError runtime(std::string text) { return errors::Runtime{std::move(text)}; }
inline LauncherError internal(std::string text) { return errors::Internal{std::move(text)}; }
inline LauncherError not_found(std::string text) { return errors::NotFound{std::move(text)}; }
inline LauncherError network(std::string text) { return errors::Network{std::move(text)}; }
inline LauncherError auth(std::string text) { return errors::Auth{std::move(text)}; }
inline LauncherError json(std::string text) { return errors::Json{std::move(text)}; }
inline LauncherError cancelled() { return errors::Cancelled{}; }
inline LauncherError coded(const char* code, std::string message, std::string detail, bool network = false) {
    return errors::Coded{std::move(message), std::move(detail), code, network};
}
// An I/O failure from an errno value; `what` says what was being done (path included).
LauncherError io(std::string what, int os_errno);
LauncherError io(std::string what, const std::error_code& ec);
// An I/O failure without an OS code (invalid data, short read).
LauncherError io_other(std::string what, std::errc kind = std::errc::io_error);
// `error` naming `file` as the game file it concerns, when it is an I/O
// failure that names none yet; any other error as it is.
LauncherError naming_file(LauncherError error, std::string_view file);
// The code of a request that its peer sent on to another host (a redirect,
// a manifest named there) and that could not reach that host at all.
inline constexpr const char* kOtherHostUnreachableCode = "other_host_unreachable";
// `failure` of a request to `host`, where the request's peer sent it: the
// peer answered, so the player is not offline. A failure of the offline
// class becomes Coded "other_host_unreachable" (kind network) naming the
// host; any other error is returned as it is.
LauncherError unreachable_elsewhere(LauncherError failure, std::string_view host);
}  // namespace error

// The file is in use or protected: permission denied (EACCES, EPERM), busy
// (EBUSY) or a running program's image (ETXTBSY). Removals and replacements
// retry such a file later instead of failing for good.
bool is_locked_errno(int value);
bool is_locked_error(const std::error_code& error);
bool is_locked_error(const LauncherError& error);

namespace error {

// The service host name as players know it, used in the transport and sign-in messages.
void set_service_host_name(std::string host);
std::string service_host_name();

// The French message of an OAuth flow failure.
std::string flow_error_message(const OAuthFlowError& error);
// "NoPendingFlow", "TokenRefused { status: 400 }", ...
std::string flow_error_debug(const OAuthFlowError& error);

std::string detail_text(const LauncherError& error);
std::string user_message(const LauncherError& error, const std::string& support_code);

// The payload of an error for the front end: core/error_json.hpp.

// Six characters of base 31 from the nanoseconds since 1970 (least significant first).
std::string support_code();
std::string support_code_from_nanos(Uint128 nanos_since_epoch);

const char* transport_wire(TransportClass klass);
const char* io_wire(IoErrorClass klass);
IoErrorClass classify_io(const IoFailure& failure);

// One link of a failed request's cause chain, as the HTTP layer describes it.
// The flags are set from the library's codes where it is called; the text is
// for the message only and never decides the class.
struct TransportCause {
    enum class Kind : std::uint8_t { Client, Io, Tls, Other };
    Kind kind = Kind::Other;
    std::string text;
    // Client: the client reports a time-out / a failure of the connect step.
    bool client_timeout = false;
    bool connect_phase = false;
    // Io: the I/O kind (connection_refused, connection_reset, timed_out, ...).
    std::optional<std::errc> io_kind;
    // Tls: the certificate issuer is unknown (an untrusted root), or the
    // chain passed validation but matched none of the pinned keys.
    bool tls_unknown_issuer = false;
    bool tls_pin_mismatch = false;
    // The host name could not be resolved.
    bool resolve_failed = false;
};
TransportFailure classify_transport(const std::vector<TransportCause>& chain, TransportTarget target);

}  // namespace error
}  // namespace tolvan
