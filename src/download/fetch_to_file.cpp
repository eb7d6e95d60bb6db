/*
 * Downloads one file by repeating Downloader::fetch until it succeeds, fails for good or runs out
 * of attempts. A failure takes one of three paths: wrong checksum, more bytes than announced, or
 * another error judged by is_retryable. The last wrong hash and an overrun flag carry over from
 * attempt to attempt, because a repeat of either ends the loop early. Between attempts it waits
 * for retry_delay, and a cancel cuts that wait short.
 */
#include "core/log.hpp"
#include "download/download.hpp"
#include "platform/file_links.hpp"

namespace tolvan::download {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::download";

// Within 400 to 499, only 408 and, unless refuse_429 is set, 429 are worth another try; statuses
// outside that range are retried. So 404 gives false and 503 gives true.
bool status_retryable(std::uint64_t status, bool refuse_429) {
    if (status == 408) return true;
    if (refuse_429 && status == 429) return false;
    return status < 400 || status > 499;
}
}  // namespace

bool is_retryable(const LauncherError& error) {
    if (const auto* http = error.as<errors::Http>()) return status_retryable(http->status, true);
    if (error.is<errors::Transport>()) return true;
    // A host a redirect named that did not answer: as a transport failure.
    if (const auto* coded = error.as<errors::Coded>();
        coded && std::string_view(coded->code) == error::kOtherHostUnreachableCode)
        return true;
    if (const auto* network = error.as<errors::Network>()) {
        // The status, if there is one, is the run of digits that opens the text: "503 busy" yields
        // 503.
        const auto& text = network->text;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0) return true;
        std::uint64_t status = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            status = status * 10 + static_cast<std::uint64_t>(text[k] - '0');
            // Checked after each digit, so a long run of digits can't overflow; 70000 is taken for
            // plain text rather than a status, and retried.
            if (status > 65535) return true;
        }
        // A 429 found in the text is retried, unlike one carried by errors::Http.
        return status_retryable(status, false);
    }
    return false;
}

LauncherError file_too_large(std::string_view rel_path, std::uint64_t bound) {
    const auto slash = rel_path.find_last_of("/\\");
    const auto name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    return error::coded(
        kFileTooLargeCode,
        "Le serveur de t\u00e9l\u00e9chargement a envoy\u00e9 pour " + std::string(name) +
            " plus d'octets que la version n'en annonce : le launcher a arr\u00eat\u00e9 ce "
            "t\u00e9l\u00e9chargement. Ce n'est pas de ton fait : r\u00e9essaie dans quelques "
            "minutes, et si \u00e7a continue, contacte le support.",
        "file larger than its size for " + std::string(rel_path) + ": more than " + std::to_string(bound) + " bytes");
}

bool is_file_too_large(const LauncherError& error) {
    const auto* coded = error.as<errors::Coded>();
    return coded != nullptr && std::string_view(coded->code) == kFileTooLargeCode;
}

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt) {
    // Doubles from 500 ms: attempt 1 waits 500, attempt 2 waits 1000, and from attempt 7 on it
    // stays at 32000. Zero is handled apart because 0 - 1 wraps to a huge unsigned value, which
    // would pick the longest wait.
    const std::uint32_t shift = failed_attempt == 0 ? 0 : std::min<std::uint32_t>(failed_attempt - 1, 6);
    return std::chrono::milliseconds(500LL << shift);
}

Result<void> fetch_to_file(Downloader& downloader, std::string_view rel_path, const fs::path& dest,
                           std::string_view expected, std::stop_token cancel, std::uint32_t attempts,
                           const ProgressFn& progress, const RetryReport& report_retry, FetchInto into, SizeBound bound,
                           std::optional<platform::FileStamp>* written) {
    const std::uint32_t max = attempts == 0 ? 1 : attempts;
    // Holds the latest wrong hash only: A, B, A runs on, while A, network error, A stops.
    std::optional<std::string> previous_wrong;
    bool overran = false;
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto done = downloader.fetch(rel_path, dest, expected, cancel, progress, into, bound, written);
        if (done) return {};
        // A failed attempt may leave a partial file for the next one.
        if (into == FetchInto::NewBlob) into = FetchInto::AbsentBlob;
        auto failure = std::move(done.error());
        if (const auto* mismatch = failure.as<errors::ChecksumMismatch>()) {
            // Comes before the attempt limit, so a second identical hash on the last attempt is
            // reported as out of sync and not as a plain mismatch.
            if (previous_wrong && *previous_wrong == mismatch->got) {
                log::warn(kTarget, "fetch_to_file: même contenu servi deux fois — désynchronisé du manifest",
                          {{"path", mismatch->path},
                           {"expected", mismatch->expected},
                           {"got", mismatch->got},
                           {"attempt", attempt},
                           {"max", max}});
                return fail(errors::ContentOutOfSync{mismatch->path, mismatch->expected, mismatch->got});
            }
            log::warn(kTarget, "fetch_to_file checksum mismatch — auto-retry",
                      {{"path", mismatch->path},
                       {"expected", mismatch->expected},
                       {"got", mismatch->got},
                       {"attempt", attempt},
                       {"max", max}});
            if (attempt >= max) return fail(std::move(failure));
            previous_wrong = mismatch->got;
        } else if (is_file_too_large(failure)) {
            // Once may be a build published meanwhile; twice, the host's own.
            if (overran || attempt >= max) return fail(std::move(failure));
            log::warn(kTarget, "fetch_to_file: plus d'octets que la taille du fichier \u2014 auto-retry",
                      {{"rel_path", std::string(rel_path)}, {"attempt", attempt}, {"max", max}});
            overran = true;
        } else {
            // The order decides what the caller sees: a final or last failure is returned as
            // itself, and a cancel is reported here only if a retry would have followed.
            if (!is_retryable(failure) || attempt >= max) return fail(std::move(failure));
            if (cancel.stop_requested()) return fail(error::cancelled());
            log::warn(kTarget, "fetch_to_file network error — auto-retry (resume via Range)",
                      {{"rel_path", std::string(rel_path)},
                       {"error", failure.display()},
                       {"attempt", attempt},
                       {"max", max}});
        }
        // Gets the number of the coming attempt: after the first of three fails, it is called with
        // 2 and 3.
        if (report_retry) report_retry(attempt + 1, max);
        // A cancel during the wait ends the loop at once instead of after the wait.
        if (!downloader.clock().sleep_for(retry_delay(attempt), cancel)) return fail(error::cancelled());
    }
}

}  // namespace tolvan::download
