#include "shell/image_proxy.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::shell {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::shell";

}  // namespace

std::optional<std::string> remote_image_url(std::string_view uri) {
    const std::string prefix = std::string(kImageScheme) + "://";
    if (uri.size() <= prefix.size() || ascii_lower(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
    const auto rest = uri.substr(prefix.size());
    if (rest.starts_with('/')) return std::nullopt;
    return "https://" + std::string(rest);
}

ImageProxy::ImageProxy(std::shared_ptr<net::HttpClient> http, net::Resolver resolver, net::ImageFetchSettings settings,
                       std::size_t workers, std::size_t queue_limit)
    : m_http(std::move(http)),
      m_resolver(std::move(resolver)),
      m_settings(std::move(settings)),
      m_queue_limit(queue_limit) {
    for (std::size_t i = 0; i < workers; ++i) m_workers.emplace_back([this](std::stop_token stop) { work(stop); });
}

ImageProxy::~ImageProxy() {
    for (auto& worker : m_workers) worker.request_stop();
    m_wake.notify_all();
    m_workers.clear();  // joins
}

void ImageProxy::fetch(std::string_view uri, Done done) {
    auto url = remote_image_url(uri);
    if (!url) return done(fail(error::network("image: adresse refusée")));
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() < m_queue_limit) {
            m_queue.push_back({std::move(*url), std::move(done)});
            m_wake.notify_one();
            return;
        }
    }
    done(fail(error::network("image: trop d'images demandées à la fois")));
}

void ImageProxy::work(std::stop_token stop) {
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); }) || stop.stop_requested()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        auto image = net::fetch_image(*m_http, m_resolver, m_settings, job.url, stop);
        // A stranger chooses these addresses: the refusal is worth a line,
        // not a warning for each image of a thread.
        if (!image) log::debug(kTarget, "image refusée", {{"error", image.error().display()}});
        job.done(std::move(image));
    }
}

}  // namespace tolvan::shell
