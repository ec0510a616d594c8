#pragma once
// Request records: JSON bodies read into typed records with defaults. A body that is not a
// JSON object or does not fit the record gives a fault list, one entry per fault, each
// naming the field.
#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/batches.hpp"
#include "config_store/config_store.hpp"
#include "config_store/preferences.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::app {

struct ScanRequest {
    std::string folder_path;
    bool include_subfolders = true;
};

// Defined by the modules that do the work, so that they take the record whole.
using config_store::PreferencesRequest;
using config_store::SettingsRequest;

struct IdentifyRequest {
    std::string file_path;
    std::int64_t start_sec = 15;
    std::int64_t duration_sec = 10;
};

using tag_utils::SaveRequest;

// A file the scan left out, to be renamed to UTF-8: the folder that was scanned and the
// file's path below it as hex of its bytes (a name that is not UTF-8 is no JSON text).
struct RenameRequest {
    std::string folder_path;
    std::string name_hex;
};

// The library memory's requests.
struct FilesRequest {
    std::vector<std::string> files;
};

// A file of the scanned list whose own picture the list shows.
struct PictureRequest {
    std::string file_path;
};

struct UndoRequest {
    std::string id;  // a history entry's "id"
};

struct EditRequest {
    std::string file_path;
    std::string title;
    std::string artist;
    std::string album;
    std::optional<std::string> year;  // absent or null: not set by the user
    std::optional<std::string> genre;
};

// The next page of the save history: the saves before the one the last page's "next" named.
struct HistoryRequest {
    std::int64_t before = 0;
};

// Entries look like {"loc": ["body", "folder_path"], "msg": "Field required", "type": "missing"}.
using Faults = boost::json::array;

template <class Record>
using ReadResult = std::variant<Record, Faults>;

ReadResult<ScanRequest> read_scan_request(std::string_view body);
ReadResult<SettingsRequest> read_settings_request(std::string_view body);
ReadResult<IdentifyRequest> read_identify_request(std::string_view body);
ReadResult<SaveRequest> read_save_request(std::string_view body);
ReadResult<PreferencesRequest> read_preferences_request(std::string_view body);
ReadResult<FilesRequest> read_files_request(std::string_view body);
ReadResult<HistoryRequest> read_history_request(std::string_view body);
ReadResult<EditRequest> read_edit_request(std::string_view body);
ReadResult<UndoRequest> read_undo_request(std::string_view body);
ReadResult<PictureRequest> read_picture_request(std::string_view body);
ReadResult<RenameRequest> read_rename_request(std::string_view body);
// POST "/api/batches": {"kind", "files": [path or {"path", values...}], "options": {...}}.
ReadResult<batch::Request> read_batch_request(std::string_view body);

}  // namespace tunvera::app
