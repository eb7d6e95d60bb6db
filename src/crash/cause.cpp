/*
 * Names the probable cause of a crash by looking for known patterns in up to three texts. classify
 * tries the crash report, then the JVM error log, then the journal, and stops at the first that
 * yields a cause. Each reader picks out a few telling lines, matches them against one ordered
 * table and hands the row and an excerpt to make, which anonymizes user paths in that excerpt.
 * stack_excerpt works apart from the table: it filters a text down to its stack trace lines and
 * redacts the result.
 */
#include "crash/cause.hpp"

#include <array>
#include <cctype>

#include "core/text.hpp"
#include "crash/redact.hpp"

namespace tolvan::crash {
namespace {

struct Row {
    std::string_view pattern;
    std::string_view summary;
    std::optional<std::string_view> hint;
};

constexpr std::string_view kRamHint = "Augmente « RAM maximum » dans les reglages du jeu, puis relance.";
constexpr std::string_view kRamHintShort = "Augmente « RAM maximum » dans les reglages du jeu.";
constexpr std::string_view kCloseHint = "Ferme des logiciels gourmands puis relance.";

// Order matters: match_row returns the first row whose pattern occurs, wherever it stands in the
// text. The detailed OutOfMemoryError rows must therefore stay above the general one, which would
// otherwise match their texts too. Patterns are compared with their case.
const std::array<Row, 25> kTable = {{
    {"java.lang.OutOfMemoryError: Java heap space", "Memoire Java insuffisante (tas Java sature).", kRamHint},
    {"java.lang.OutOfMemoryError: GC overhead limit exceeded", "Memoire Java insuffisante (ramasse-miettes deborde).",
     kRamHint},
    {"java.lang.OutOfMemoryError: Metaspace", "Memoire Java insuffisante (Metaspace sature).", kRamHintShort},
    {"java.lang.OutOfMemoryError: Direct buffer memory", "Memoire Java insuffisante (buffers directs satures).",
     kRamHintShort},
    {"java.lang.OutOfMemoryError: unable to create new native thread",
     "La machine ne peut plus creer de thread (memoire systeme saturee).", kCloseHint},
    {"java.lang.OutOfMemoryError", "Memoire Java insuffisante (OutOfMemoryError).", kRamHintShort},
    {"EXCEPTION_ACCESS_VIOLATION", "Plantage natif de Java (acces memoire invalide).", std::nullopt},
    {"SIGSEGV", "Plantage natif de Java (SIGSEGV).", std::nullopt},
    {"SIGBUS", "Plantage natif de Java (SIGBUS).", std::nullopt},
    {"SIGILL", "Plantage natif de Java (SIGILL).", std::nullopt},
    {"# Internal Error", "Erreur interne de la machine Java.", "Mets Java a jour."},
    {"java.lang.UnsatisfiedLinkError", "Une bibliotheque native manque ou est incompatible (UnsatisfiedLinkError).",
     "Mets a jour le pilote graphique et reinstalle le jeu."},
    {"java.lang.NoClassDefFoundError", "Une classe Java necessaire est introuvable (NoClassDefFoundError).",
     std::nullopt},
    {"java.lang.ClassNotFoundException", "Une classe Java est introuvable (ClassNotFoundException).", std::nullopt},
    {"java.lang.VerifyError", "Bytecode Java incompatible (VerifyError).", std::nullopt},
    {"java.lang.StackOverflowError", "Depassement de pile Java (StackOverflowError).", std::nullopt},
    {"java.lang.NullPointerException", "Erreur Java (NullPointerException). Souvent causee par un mod.", std::nullopt},
    {"java.lang.IllegalStateException", "Erreur Java (IllegalStateException).", std::nullopt},
    {"java.lang.IllegalArgumentException", "Erreur Java (IllegalArgumentException).", std::nullopt},
    {"java.lang.ArrayIndexOutOfBoundsException", "Erreur Java (depassement d'index).", std::nullopt},
    {"java.lang.ArithmeticException", "Erreur Java (division par zero ou calcul invalide).", std::nullopt},
    {"ModLoadingException", "Un mod a refuse de se charger (ModLoadingException).", std::nullopt},
    {"FMLHandshakeException", "La poignee de main avec le serveur a echoue (mods incompatibles).", std::nullopt},
    {"Registry Mismatch", "Les mods du client ne correspondent pas a ceux du serveur.", std::nullopt},
    {"cannot allocate memory", "Memoire systeme epuisee au chargement d'une bibliotheque.", kCloseHint},
}};

// The fragments must be in lower case, because from_hs_err lower-cases the frame before it
// searches for them. The vendor text is inserted as it is into the French summary.
struct Driver {
    std::string_view vendor;
    std::array<std::string_view, 3> fragments;
};
const std::array<Driver, 3> kDrivers = {{
    {"un pilote NVIDIA", {"nvoglv", "nvcuda", "nvcompiler"}},
    {"un pilote AMD", {"atio6axx", "atioglxx", "amdoglsx"}},
    {"un pilote Intel", {"ig4icd", "ig9icd", "ig12icd"}},
}};

constexpr std::array<std::string_view, 5> kNativeErrors = {"EXCEPTION_ACCESS_VIOLATION", "SIGSEGV", "SIGBUS", "SIGILL",
                                                           "Internal Error"};

// Drops leading white space, then one run of '#', then white space at both ends: "#  SIGSEGV
// (0xb)" gives "SIGSEGV (0xb)", and a bare "#" gives an empty view.
std::string_view hash_trim(std::string_view s) {
    s = trim_unicode(s, Ends::Start);
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    return trim_unicode(s);
}

// Lines as the redaction writes them: "\r\n", a lone "\r" and "\n" each end one.
std::vector<std::string_view> lines_of_any_end(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        // At the end of the text substr returns a single byte, so a final "\r" counts as a lone
        // one. A text that ends with a line break yields a last empty piece.
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
}

// The pointer refers to the static table, so it stays valid after the call; null means that no
// pattern occurs.
const Row* match_row(std::string_view text) {
    for (const auto& row : kTable)
        if (text.find(row.pattern) != std::string_view::npos) return &row;
    return nullptr;
}

CrashCause make(const Row& row, CauseSource source, std::string excerpt, std::string_view home) {
    CrashCause c;
    c.summary = std::string(row.summary);
    c.source = source;
    // from_crash_report ends each excerpt line with a line feed; trimming the end removes the last
    // one.
    c.excerpt = cause::anonymize_user_paths(trim_unicode(excerpt, Ends::End), home);
    if (row.hint) c.hint = std::string(*row.hint);
    return c;
}

// Keeps the first description and the first exception line, but the last "Caused by: ", which in a
// Java trace is the innermost cause.
std::optional<CrashCause> from_crash_report(std::string_view text, std::string_view home) {
    std::optional<std::string> description, exception, caused_by;
    for (auto line : split_lines(text, CarriageReturn::Drop)) {
        const auto t = trim_unicode(line, Ends::Start);
        if (!description && t.starts_with("Description:")) description = std::string(trim_unicode(t.substr(12)));
        if (!exception && cause::is_exception_line(t)) exception = std::string(t);
        if (t.starts_with("Caused by: ")) caused_by = "Caused by: " + std::string(t.substr(11));
    }
    std::string focused;
    if (exception) focused += *exception + "\n";
    if (caused_by) focused += *caused_by + "\n";
    // The exception and its cause are searched before the whole report, so that a pattern
    // elsewhere in the report cannot outrank them. Between these two, table order decides: an
    // IllegalStateException caused by "java.lang.OutOfMemoryError: Java heap space" gets the heap
    // row.
    const Row* row = match_row(focused);
    if (!row) row = match_row(text);
    if (!row) return std::nullopt;
    std::string excerpt;
    if (description) excerpt += "Description : " + *description + "\n";
    if (exception) excerpt += *exception + "\n";
    if (caused_by && caused_by != exception) excerpt += *caused_by + "\n";
    // A pattern found in the whole text is not enough: with no line to quote there is no cause,
    // and classify goes on to the next text.
    if (excerpt.empty()) return std::nullopt;
    return make(*row, CauseSource::CrashReport, std::move(excerpt), home);
}

std::optional<CrashCause> from_hs_err(std::string_view text, std::string_view home) {
    const auto lines = split_lines(text, CarriageReturn::Drop);
    std::optional<std::string> error_line, frame_line;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const auto line = lines[k];
        if (!error_line) {
            for (auto p : kNativeErrors)
                if (line.find(p) != std::string_view::npos) {
                    error_line = std::string(hash_trim(line));
                    break;
                }
        }
        // The frame stands on the line after this heading, so the heading must not be the last
        // line. The extra step of k keeps the frame line from being examined as a line of its own.
        if (hash_trim(line).starts_with("Problematic frame:") && k + 1 < lines.size()) {
            const auto next = hash_trim(lines[k + 1]);
            if (!next.empty()) frame_line = std::string(next);
            ++k;
        }
    }
    // Only these two lines are searched, never the rest of the log. The line feed between them
    // stops a pattern from matching across both.
    const std::string searched = error_line.value_or("") + "\n" + frame_line.value_or("");
    const Row* row = match_row(searched);
    if (!row) return std::nullopt;
    std::string excerpt = error_line.value_or("");
    if (frame_line) {
        if (!excerpt.empty()) excerpt += "\n";
        excerpt += "Frame : " + *frame_line;
    }
    if (excerpt.empty()) return std::nullopt;
    auto c = make(*row, CauseSource::HsErr, std::move(excerpt), home);
    // A driver only refines a cause already found: it extends the summary and replaces the hint of
    // the row. For example, a frame naming "ig9icd64.dll" contains the fragment "ig9icd". The
    // first entry that matches wins.
    if (frame_line) {
        const std::string low = ascii_lower(*frame_line);
        for (const auto& d : kDrivers) {
            bool hit = false;
            for (auto f : d.fragments) hit = hit || low.find(f) != std::string::npos;
            if (hit) {
                c.summary += " Frame dans " + std::string(d.vendor) + ".";
                c.hint = "Mets a jour le pilote de ta carte graphique.";
                break;
            }
        }
    }
    return c;
}

// Looks for the prefix only near the start, so a "]: " far into a message is not taken for one.
// The cut is made on the full line, so text beyond the window is kept: "[12:00:00] [main/ERROR]:
// java.lang.VerifyError: x" gives "java.lang.VerifyError: x".
std::string_view strip_log_prefix(std::string_view line) {
    std::size_t window = std::min<std::size_t>(line.size(), 160);
    // Keep the window on a character boundary.
    while (window < line.size() && (static_cast<unsigned char>(line[window]) & 0xC0) == 0x80) ++window;
    const auto head = line.substr(0, window);
    if (auto at = head.find("]: "); at != std::string_view::npos) return trim_unicode(line.substr(at + 3), Ends::Start);
    if (auto at = head.find("[STDERR] "); at != std::string_view::npos)
        return trim_unicode(line.substr(at + 9), Ends::Start);
    return trim_unicode(line, Ends::Start);
}

// Unlike the crash report reader, this one keeps the last exception, since a journal can hold
// several. Each new exception clears the cause, so that a cause from an earlier trace is never
// attached to it; a cause before any exception is ignored.
std::optional<CrashCause> from_journal(std::string_view text, std::string_view home) {
    std::optional<std::string> exception, caused_by;
    for (auto raw : split_lines(text, CarriageReturn::Drop)) {
        const auto t = strip_log_prefix(raw);
        if (cause::is_exception_line(t)) {
            exception = std::string(t);
            caused_by.reset();
        } else if (exception && t.starts_with("Caused by: ")) {
            caused_by = "Caused by: " + std::string(t.substr(11));
        }
    }
    const std::string searched = exception.value_or("") + "\n" + caused_by.value_or("");
    const Row* row = match_row(searched);
    if (!row) return std::nullopt;
    std::string excerpt = exception.value_or("");
    if (caused_by) excerpt += "\n" + *caused_by;
    if (excerpt.empty()) return std::nullopt;
    return make(*row, CauseSource::Journal, std::move(excerpt), home);
}

}  // namespace

const char* source_json(CauseSource s) {
    switch (s) {
        case CauseSource::CrashReport: return "crash-report";
        case CauseSource::HsErr: return "hs-err";
        case CauseSource::Journal: return "journal";
    }
    return "journal";
}

// Differs from source_json in one value, "hs_err" against "hs-err", so the two are not
// interchangeable.
const char* source_label(CauseSource s) {
    switch (s) {
        case CauseSource::CrashReport: return "crash-report";
        case CauseSource::HsErr: return "hs_err";
        case CauseSource::Journal: return "journal";
    }
    return "journal";
}

nlohmann::ordered_json to_json(const CrashCause& c) {
    nlohmann::ordered_json o;
    o["summary"] = c.summary;
    o["source"] = source_json(c.source);
    o["excerpt"] = c.excerpt;
    // The hint key is written even without a hint, as null, so the object has the same keys in
    // either case.
    o["hint"] = c.hint ? nlohmann::ordered_json(*c.hint) : nlohmann::ordered_json(nullptr);
    return o;
}

namespace cause {

// Accepts a dotted name ending in "Exception" or "Error" at the start of the line, indented or
// not. "java.io.IOException: x" passes; "Error: x" has no dot, a token with a slash is taken for a
// path, and "at a.BException" fails because its first token is "at".
bool is_exception_line(std::string_view line) {
    // The first token ends at white space (Unicode's) or at a colon.
    const auto pieces = split_unicode_space(line);
    const auto first = pieces.empty() ? std::string_view() : pieces.front();
    const auto token = first.substr(0, first.find(':'));
    if (token.empty() || token.find('/') != std::string_view::npos || token.find('.') == std::string_view::npos)
        return false;
    return (token.size() >= 9 && token.ends_with("Exception")) || (token.size() >= 5 && token.ends_with("Error"));
}

// A text that is present but yields no cause does not end the search; the next one is still tried.
std::optional<CrashCause> classify(const std::optional<std::string>& crash_report,
                                   const std::optional<std::string>& hs_err, const std::optional<std::string>& journal,
                                   std::string_view home) {
    if (crash_report)
        if (auto c = from_crash_report(*crash_report, home)) return c;
    if (hs_err)
        if (auto c = from_hs_err(*hs_err, home)) return c;
    if (journal)
        if (auto c = from_journal(*journal, home)) return c;
    return std::nullopt;
}

std::string stack_excerpt(std::string_view text, TextKind kind, const std::vector<std::string>& known,
                          std::string_view home) {
    // Split where the redaction below ends lines, so the excerpt keeps its cap.
    const auto lines = lines_of_any_end(text);
    std::vector<std::string_view> kept;
    // The cap counts kept lines, not lines read, so a long text is scanned until 60 have been
    // kept.
    for (std::size_t k = 0; k < lines.size() && kept.size() < 60; ++k) {
        const auto t = trim_unicode(lines[k], Ends::Start);
        bool keep = is_exception_line(t) || t.starts_with("Caused by:") || t.starts_with("at ") ||
                    (t.starts_with("... ") && t.find(" more") != std::string_view::npos) ||
                    t.starts_with("Exception in thread");
        // These headings are kept for crash reports only, so that the excerpt shows which section
        // a trace belongs to.
        if (!keep && kind == TextKind::CrashReport)
            keep = t.starts_with("Description:") || (t.starts_with("-- ") && t.ends_with(" --"));
        if (!keep && kind == TextKind::HsErr && t.starts_with("#")) {
            for (auto p : {"EXCEPTION_ACCESS_VIOLATION", "SIGSEGV", "SIGBUS", "SIGILL", "Internal Error",
                           "fatal error has been detected"})
                keep = keep || t.find(p) != std::string_view::npos;
            const auto h = hash_trim(t);
            keep = keep || h.starts_with("Problematic frame") || h.starts_with("JRE version");
        }
        if (!keep) continue;
        // The untrimmed line is stored, so the indentation of the frames survives.
        kept.push_back(lines[k]);
        // The heading says little without the frame below it, so both are kept together. The size
        // is checked again because the heading itself may have been the 60th line, and k moves on
        // so that the frame is not added twice.
        if (kind == TextKind::HsErr && t.starts_with("# Problematic frame") && kept.size() < 60 &&
            k + 1 < lines.size() && trim_unicode(lines[k + 1], Ends::Start).starts_with("# ")) {
            kept.push_back(lines[k + 1]);
            ++k;
        }
    }
    if (kept.empty()) return {};
    std::string joined;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) joined += '\n';
        joined += kept[k];
    }
    return redact(joined, known, home);
}

}  // namespace cause
}  // namespace tolvan::crash
