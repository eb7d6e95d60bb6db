#pragma once

// The desktop's system prompter as the test plays it: registered on the
// test's private session bus under the name gnome-keyring asks
// ("org.gnome.keyring.SystemPrompter"), through gcr's own GcrSystemPrompter,
// which speaks the prompter's protocol and its secret exchange. Each
// password prompt it is sent (a new keyring's password, an unlock) is held,
// as a person who has not typed yet holds it, until the test answers or
// dismisses it; a confirmation is answered "continue". One at a time per
// process; the prompter runs on a thread of its own.

#include <chrono>
#include <memory>
#include <string>

namespace tolvan::test {

class HeldPrompter {
public:
    HeldPrompter();
    ~HeldPrompter();
    HeldPrompter(const HeldPrompter&) = delete;
    HeldPrompter& operator=(const HeldPrompter&) = delete;

    // Waits (really, long only on failure) until the prompter holds its bus
    // name; until `count` password prompts were shown.
    bool wait_registered(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_prompts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int prompts() const;
    // Answers the prompts held now, and the later ones, with `password`;
    // or dismisses them.
    void answer(const std::string& password);
    void dismiss();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace tolvan::test
