#pragma once

// What the strict mods clean-up removed during one launch, returned with the
// launch's result (never kept process-wide, so two games launched at once
// never mix their notices) and reported to the player as `launch-sanitized`.

#include <optional>
#include <string>
#include <vector>

namespace tolvan::runtime::launch {

enum class LaunchNoticeKind { UnmanagedFileRemoved, UnmanagedDirRemoved };

struct LaunchNotice {
    LaunchNoticeKind kind = LaunchNoticeKind::UnmanagedFileRemoved;
    std::string subject;                     // the removed path
    std::optional<std::string> reason_code;  // none for the clean-up's removals
};

// "unmanaged_file_removed" / "unmanaged_dir_removed".
const char* kind_name(LaunchNoticeKind kind);
// The French explanation shown for the kind.
const char* kind_explanation(LaunchNoticeKind kind);
// The notice's group: its kind's name when it has no reason code.
std::string notice_group(const LaunchNotice& notice);
// The notice's reason text: its kind's explanation when it has no reason code.
std::string notice_reason(const LaunchNotice& notice);

// Appends one notice unless the subject is blank.
void record_removal(std::vector<LaunchNotice>& notices, LaunchNoticeKind kind, std::string subject,
                    std::optional<std::string> reason_code = std::nullopt);

}  // namespace tolvan::runtime::launch
