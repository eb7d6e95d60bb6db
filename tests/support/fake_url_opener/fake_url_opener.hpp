#pragma once

// A URL opener for tests: records every URL, can fail like a missing
// xdg-open, and can run a hook (a scripted browser) for each URL on the
// caller's thread.

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/url_opener.hpp"

namespace tolvan::fake {

class FakeUrlOpener final : public platform::UrlOpener {
public:
    Result<void> open(const std::string& url) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(m_mutex);
            if (m_fail_errno != 0) return fail(error::io("start xdg-open", m_fail_errno));
            m_opened.push_back(url);
            hook = m_hook;
        }
        if (hook) hook(url);
        return {};
    }

    std::vector<std::string> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    // 0: success; otherwise the errno of a failed start.
    void set_fail_errno(int e) {
        std::lock_guard lock(m_mutex);
        m_fail_errno = e;
    }
    void set_hook(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    int m_fail_errno = 0;
    std::function<void(const std::string&)> m_hook;
};

}  // namespace tolvan::fake
