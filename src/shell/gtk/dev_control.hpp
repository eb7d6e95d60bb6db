#pragma once

// Development builds only: a control socket through which end-to-end tests
// drive the real window (evaluate a script in the page, click a tray item).
// Enabled by TOLVAN_DEV_CONTROL=<socket path>; release builds do not contain it.

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace tolvan::shell {

class DevControl {
public:
    // Answers one request: "ok <text>" or "err <text>".
    using Reply = std::function<void(bool ok, std::string text)>;
    virtual ~DevControl() = default;
};

// Listens on `socket_path`. Each connection sends one line, "eval <script>",
// "tray <item id>" or "open <url>" (shows that address in the view, even one
// the view would refuse: tests show what a foreign page can reach), and
// receives one line. Every action runs on the main thread.
std::unique_ptr<DevControl> start_dev_control(const std::string& socket_path, Shell& shell,
                                              std::function<void(std::string script, DevControl::Reply)> evaluate,
                                              std::function<void(const std::string& item)> click_tray,
                                              std::function<void(const std::string& url)> show_page);

}  // namespace tolvan::shell
