#include "shell/image_proxy.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::shell {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::shell";

// "host:port" of an https address, lowercased: what the per-host share counts.
std::string authority(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return ascii_lower(rest);
}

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
      m_queue_limit(queue_limit),
      m_per_host(workers > 1 ? workers / 2 : 1) {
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
            std::string host = authority(*url);
            m_queue.push_back({std::move(*url), std::move(host), std::move(done)});
            // Every worker: the one that wakes first may find the job's host at its share.
            m_wake.notify_all();
            return;
        }
    }
    done(fail(error::network("image: trop d'images demandées à la fois")));
}

std::deque<ImageProxy::Job>::iterator ImageProxy::next_job() {
    return std::find_if(m_queue.begin(), m_queue.end(), [this](const Job& job) {
        const auto running = m_running.find(job.host);
        return running == m_running.end() || running->second < m_per_host;
    });
}

void ImageProxy::work(std::stop_token stop) {
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait(lock, stop, [this] { return next_job() != m_queue.end(); }) || stop.stop_requested())
                return;
            const auto next = next_job();
            job = std::move(*next);
            m_queue.erase(next);
            ++m_running[job.host];
        }
        auto image = net::fetch_image(*m_http, m_resolver, m_settings, job.url, stop);
        // A stranger chooses these addresses: the refusal is worth a line,
        // not a warning for each image of a thread.
        if (!image) log::debug(kTarget, "image refusée", {{"error", image.error().display()}});
        {
            std::lock_guard lock(m_mutex);
            if (--m_running[job.host] == 0) m_running.erase(job.host);
        }
        // A job of this host may wait for the share just freed.
        m_wake.notify_all();
        job.done(std::move(image));
    }
}

}  // namespace tolvan::shell
