#pragma once

// What the image proxy answered one fetch: its `done` fulfils the future.

#include <chrono>
#include <future>

#include "shell/image_proxy.hpp"

namespace tolvan::shell::testing {

struct ImageAnswer {
    std::promise<Result<net::FetchedImage>> promise;
    std::future<Result<net::FetchedImage>> future = promise.get_future();
    ImageProxy::Done done() {
        return [this](Result<net::FetchedImage> image) { promise.set_value(std::move(image)); };
    }
    bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

}  // namespace tolvan::shell::testing
