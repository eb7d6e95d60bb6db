#pragma once

// A scripted key store: answers from a queue of scripted replies first, then
// from its own map. Records every call. Thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "platform/keystore.hpp"

namespace tolvan::fake {

class FakeKeyStore final : public platform::KeyStore {
public:
    struct Call {
        std::string op;  // "get" or "set"
        std::string account;
    };

    // Replies for the next get() calls, in order (a value, none, or a failure).
    std::deque<Result<std::optional<std::string>>> scripted_gets;
    // Replies for the next set() calls, in order (a failure keeps nothing).
    std::deque<Result<void>> scripted_sets;
    // When set, set() fails with this text.
    std::optional<std::string> refuse_writes;
    // When true, set() succeeds but keeps nothing (a store that loses writes).
    bool lose_writes = false;

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({"get", std::string(account)});
        if (!scripted_gets.empty()) {
            auto reply = std::move(scripted_gets.front());
            scripted_gets.pop_front();
            return reply;
        }
        auto it = m_secrets.find(key(service, account));
        if (it == m_secrets.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({"set", std::string(account)});
        if (!scripted_sets.empty()) {
            auto reply = std::move(scripted_sets.front());
            scripted_sets.pop_front();
            if (!reply) return reply;
        }
        if (refuse_writes) return fail(error::runtime(*refuse_writes));
        if (!lose_writes) m_secrets[key(service, account)] = std::string(secret);
        return {};
    }

    void put(std::string_view service, std::string_view account, std::string secret) {
        std::lock_guard lock(m_mutex);
        m_secrets[key(service, account)] = std::move(secret);
    }
    std::optional<std::string> held(std::string_view service, std::string_view account) const {
        std::lock_guard lock(m_mutex);
        auto it = m_secrets.find(key(service, account));
        if (it == m_secrets.end()) return std::nullopt;
        return it->second;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_secrets.clear();
    }
    std::size_t count(std::string_view op) const {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& c : m_calls) n += c.op == op;
        return n;
    }
    void reset_calls() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "\n" + std::string(account);
    }
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_secrets;
    std::vector<Call> m_calls;
};

}  // namespace tolvan::fake
