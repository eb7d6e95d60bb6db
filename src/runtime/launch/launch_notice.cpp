/*
 * Builds removal notices and the texts derived from them. record_removal filters what enters the
 * list, and the other functions turn a notice's kind into a stable name or a French explanation,
 * with the reason code taking precedence.
 */
#include "runtime/launch/launch_notice.hpp"

namespace tolvan::runtime::launch {

const char* kind_name(LaunchNoticeKind kind) {
    return kind == LaunchNoticeKind::UnmanagedDirRemoved ? "unmanaged_dir_removed" : "unmanaged_file_removed";
}

const char* kind_explanation(LaunchNoticeKind kind) {
    if (kind == LaunchNoticeKind::UnmanagedDirRemoved)
        return "Ce dossier contenait du code absent de la version installée, il a donc été supprimé du disque. Le "
               "dossier de jeu est remis à l'identique du contenu signé avant chaque partie.";
    return "Ce fichier ne faisait pas partie de la version installée, il a donc été supprimé du disque. Le dossier de "
           "jeu est remis à l'identique du contenu signé avant chaque partie, pour que tout le monde joue avec les "
           "mêmes fichiers.";
}

// With a reason code, the group and the reason are the same string; the kind matters only without
// one.
std::string notice_group(const LaunchNotice& notice) {
    return notice.reason_code ? *notice.reason_code : kind_name(notice.kind);
}

std::string notice_reason(const LaunchNotice& notice) {
    return notice.reason_code ? *notice.reason_code : kind_explanation(notice.kind);
}

void record_removal(std::vector<LaunchNotice>& notices, LaunchNoticeKind kind, std::string subject,
                    std::optional<std::string> reason_code) {
    // find_first_not_of also returns npos for an empty string, so both "" and " \t" are dropped
    // here.
    if (subject.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return;
    notices.push_back(LaunchNotice{kind, std::move(subject), std::move(reason_code)});
}

}  // namespace tolvan::runtime::launch
