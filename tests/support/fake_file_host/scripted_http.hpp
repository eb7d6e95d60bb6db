/*
 * Replies queue up through push and leave in the same order, one per send_streaming call, which
 * plays its reply into the caller's sink as a head, then chunks, then a failure or a final
 * response. The queue and the request log share one mutex, held only while they are touched.
 */
#pragma once

// An in-memory HttpClient for unit tests: each streamed request takes the next
// scripted reply (status, headers, body chunks, then success or a failure).
// Records every request. Thread-safe.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace tolvan::fake {

struct ScriptedReply {
    std::uint16_t status = 200;
    net::Headers headers;
    std::vector<std::string> chunks;
    // Returned after the chunks (a cut connection, a stall...).
    std::optional<LauncherError> failure;
    // Returned before any head (no answer at all).
    bool fail_before_head = false;
};

// The plain send path takes no reply from the queue: it logs the request and fails, so a scripted
// reply stays for the next streamed request.
class ScriptedHttp final : public net::HttpClient {
public:
    void push(ScriptedReply reply) {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    std::vector<net::Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    Result<net::Response> send(const net::Request& request, std::stop_token) override {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return fail(error::internal("ScriptedHttp: send is not scripted"));
    }
    Result<net::Response> send_streaming(const net::Request& request, net::BodySink& sink,
                                         std::stop_token stop) override {
        ScriptedReply reply;
        {
            // The lock ends with this block, before the sink's callbacks run, so a callback may
            // itself call push or requests without deadlocking on the mutex.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            if (m_replies.empty())
                return fail(
                    errors::Transport{TransportFailure{"no scripted reply", request.target, TransportClass::Offline}});
            reply = std::move(m_replies.front());
            m_replies.pop_front();
        }
        // The flag counts only together with a failure; alone, the reply plays normally. The reply
        // is already off the queue here, so a cancelled request uses one up too.
        if (reply.fail_before_head && reply.failure) return fail(*reply.failure);
        if (stop.stop_requested()) return fail(error::cancelled());
        if (sink.on_head)
            if (auto head = sink.on_head(reply.status, reply.headers); !head) return fail(head.error());
        for (const auto& chunk : reply.chunks) {
            if (stop.stop_requested()) return fail(error::cancelled());
            if (auto data = sink.on_data(chunk); !data) return fail(data.error());
        }
        // Reached after the sink has taken every chunk: with chunks "ab" and "cd" and a failure,
        // the caller gets four bytes and then the error.
        if (reply.failure) return fail(*reply.failure);
        net::Response response;
        response.status = reply.status;
        response.headers = reply.headers;
        response.final_url = request.url;
        return response;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<ScriptedReply> m_replies;
    std::vector<net::Request> m_requests;
};

}  // namespace tolvan::fake
