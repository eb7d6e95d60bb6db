#pragma once

// Links of the `tolvan` scheme that reach the running launcher: the sign-in
// callback, join invitations and the end of the former launcher's migration.
// Queries carry codes, states and tokens: no log line ever holds one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace tolvan::app {

struct ParsedUrl {
    std::string scheme;               // lower-cased
    std::optional<std::string> host;  // as written
    std::string path;
    std::optional<std::string> query;

    // scheme://host/path, never the query.
    std::string without_query() const;
};

// Nothing when the text is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);
// application/x-www-form-urlencoded pairs in order ("+" is a space, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// True when a character is outside A-Z a-z 0-9 "-" "." "_" (the caller tests the length).
bool is_join_token_invalid(std::string_view token);

struct AuthErrorText {
    std::string message;
    std::optional<std::string> trace;
};
// The French message and trace of a sign-in callback without code and state.
AuthErrorText auth_error_text(const std::optional<std::string>& error);

class DeepLinkHandler {
public:
    // Starts the code exchange; nobody waits for it.
    using OAuthCallback = std::function<void(std::string code, std::string state)>;

    explicit DeepLinkHandler(shell::Shell& shell) : m_shell(shell) {}
    void set_oauth_callback(OAuthCallback callback) { m_oauth = std::move(callback); }

    // The deep-link event: a JSON array of URL texts; anything else is dropped silently.
    void handle_event(const nlohmann::json& urls);
    void handle_url(const ParsedUrl& url);
    // A second launcher process handed its command line (program path first) over.
    void on_second_instance(const std::vector<std::string>& argv);

private:
    void on_auth_callback(const ParsedUrl& url);
    void on_join(const ParsedUrl& url);
    void on_migrate_done(const ParsedUrl& url);

    shell::Shell& m_shell;
    OAuthCallback m_oauth;
};

}  // namespace tolvan::app
