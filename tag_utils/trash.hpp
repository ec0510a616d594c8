#pragma once
// The user's Trash, as the desktop's file manager keeps it (GIO underneath): originals go
// there, an undo finds them there and takes them back. Errors are texts naming the path and
// the reason.
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace tunvera::tag_utils::trash {

// Takes a saved file's original out of the way once its tagged version is in place and on
// disk. Every removal of an original goes through here. With `to_trash` it goes to the
// user's Trash, where the desktop's file manager can restore it too; where the Trash cannot
// take it (a file system without one) it stays, and the failure says why (with
// std::errc::not_supported in `code` when there is no Trash there), unless
// `unlink_without_trash` asks for it to be removed then. Without `to_trash` it is removed.
enum class Removal { trashed, removed };
Outcome<Removal> remove_original(const std::string& path, bool to_trash = true,
                                 bool unlink_without_trash = false);

// Where the Trash keeps `original`, trashed last: its entry in a "files" folder whose
// .trashinfo names that path (the home Trash, or the Trash at the top of the file's own file
// system). Empty when there is none.
std::string find_trashed(const std::string& original);

// Takes `trashed` (from find_trashed) out of the Trash back to the entry `name` of the open
// folder `folder` (`shown` names it in errors), never over anything there (a taken name fails
// with EEXIST in `code`), and drops its .trashinfo.
Outcome<void> restore_trashed(const std::string& trashed, int folder, const std::string& name,
                              std::string_view shown);

}  // namespace tunvera::tag_utils::trash
