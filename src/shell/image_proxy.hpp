#pragma once

// The page's remote images. The page names an https image as
// "tolvan-image://<host>/<path>" (the https address without its scheme); the
// shell hands such requests here, and the program fetches the image
// (`net::fetch_image`) off the main loop. The page's policy lets it load no
// remote image itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/image_fetch.hpp"

namespace tolvan::shell {

inline constexpr std::string_view kImageScheme = "tolvan-image";

// The https address a "tolvan-image://" URI stands for; none for another
// scheme or a URI without a host.
std::optional<std::string> remote_image_url(std::string_view uri);

class ImageProxy {
public:
    using Done = std::function<void(Result<net::FetchedImage>)>;

    // `workers` fetches run at once, at most half of them (and at least one)
    // for one host, so that a host that answers slowly or not at all holds
    // only its own images back; up to `queue_limit` more wait, and one asked
    // beyond that fails at once.
    ImageProxy(std::shared_ptr<net::HttpClient> http, net::Resolver resolver, net::ImageFetchSettings settings,
               std::size_t workers = 4, std::size_t queue_limit = 512);
    // Stops the fetches under way (their `done` gets Cancelled) and drops the
    // waiting ones unanswered.
    ~ImageProxy();
    ImageProxy(const ImageProxy&) = delete;
    ImageProxy& operator=(const ImageProxy&) = delete;

    // Fetches the image `uri` ("tolvan-image://...") stands for; `done` runs
    // once, on a worker thread (or on the caller's, for a URI refused at once
    // or a full queue).
    void fetch(std::string_view uri, Done done);

private:
    struct Job {
        std::string url;
        std::string host;  // the address's host and port, lowercased
        Done done;
    };
    void work(std::stop_token stop);
    // The first waiting job whose host has a fetch to spare; end() if none.
    std::deque<Job>::iterator next_job();

    std::shared_ptr<net::HttpClient> m_http;
    net::Resolver m_resolver;
    net::ImageFetchSettings m_settings;
    std::size_t m_queue_limit;
    std::size_t m_per_host;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<Job> m_queue;
    std::map<std::string, std::size_t> m_running;  // fetches under way, by host
    std::vector<std::jthread> m_workers;
};

}  // namespace tolvan::shell
