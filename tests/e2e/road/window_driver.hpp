#pragma once

// Drives the launcher's page through the development control socket: scripts
// evaluated in the page, buttons clicked by their label, shell events
// recorded, screenshots of the virtual screen.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/shell/process_helpers.hpp"
// Last: the X headers define short macro names.
#include "e2e/window_pixels.hpp"

namespace tolvan::e2e {

struct WindowDriver {
    fs::path socket_path;     // TOLVAN_DEV_CONTROL of the launcher
    fs::path shots;           // where screenshots go
    std::string shot_prefix;  // before each screenshot's name

    // Page helpers, defined again by every script so a reload cannot lose them.
    static constexpr const char* kHelpers =
        "const buttons = () => [...document.querySelectorAll('button')];"
        "const button = (t) => buttons().find(b => !b.disabled && b.offsetParent !== null && "
        "(b.innerText.trim() === t || b.innerText.trim().startsWith(t + ' ')));";

    std::string eval(const std::string& script) { return control(socket_path, "eval " + script).value_or("err none"); }
    // The value of an expression computed with the page helpers in scope.
    std::string page(const std::string& expression) {
        return eval(std::string("(() => { ") + kHelpers + " return " + expression + "; })()");
    }
    bool text_shown(const std::string& text) {
        return page("document.body.innerText.includes(" + nlohmann::json(text).dump() + ")") == "ok true";
    }
    bool click(const std::string& label) {
        return page("(() => { const b = button(" + nlohmann::json(label).dump() +
                    "); if (!b) return false; b.click(); "
                    "return true; })()") == "ok true";
    }
    std::string body() { return page("document.body.innerText"); }
    // Waits for the control socket to answer and the page to be loaded;
    // `output` is the launcher's, shown when it never answers.
    void wait_for_page(const fs::path& output) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s)) << read_file(output);
        ASSERT_TRUE(eventually(
            [&] { return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\""; }, 30s))
            << eval("location.href");
    }
    void shot(const std::string& name) {
        using namespace std::chrono_literals;
        // WebKit paints after the DOM changes: wait for two frames of the page,
        // then give the compositor a moment to put them on the X screen. A
        // grab of a screen not painted yet is a file of a few hundred bytes,
        // taken again.
        eval(
            "(window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => "
            "window.__painted = true)), 1)");
        eventually([&] { return eval("document.visibilityState === 'visible' && window.__painted") == "ok true"; }, 5s);
        // The first frame of the window is on the X screen only once it shows more than its background.
        const ScreenReader screen;
        eventually([&] { return screen.window_shows_content(); }, 5s);
        const fs::path file = shots / (shot_prefix + name + ".png");
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::this_thread::sleep_for(attempt == 0 ? 500ms : 1500ms);
            EXPECT_EQ(std::system(("import -window root " + file.string()).c_str()), 0) << name;
            std::error_code ec;
            if (fs::file_size(file, ec) > 4000) break;
        }
        ::testing::Test::RecordProperty(name, file.string());
    }
    // Records every `event` from now on; events() reads them back.
    void listen(const std::string& event) {
        const std::string key = nlohmann::json(event).dump();
        eval("(window.__events = window.__events || {}, window.__events[" + key + "] = [], window.__TOLVAN__.listen(" +
             key + ", e => window.__events[" + key + "].push(e.payload)), 1)");
    }
    nlohmann::json events(const std::string& event) {
        const std::string reply =
            eval("JSON.stringify((window.__events || {})[" + nlohmann::json(event).dump() + "] || [])");
        if (!reply.starts_with("ok ")) return nlohmann::json::array();
        return nlohmann::json::parse(nlohmann::json::parse(reply.substr(3)).get<std::string>());
    }
};

}  // namespace tolvan::e2e
