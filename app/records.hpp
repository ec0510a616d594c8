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

namespace tunvera::app {

struct ScanRequest {
    std::string folder_path;
    bool include_subfolders = true;
};

struct SettingsRequest {
    std::string workflow_mode;
    std::string rename_format;
    std::string save_dest_type;
    std::int64_t snippet_start = 0;
    std::int64_t snippet_duration = 0;
};

struct IdentifyRequest {
    std::string file_path;
    std::int64_t start_sec = 15;
    std::int64_t duration_sec = 10;
};

struct SaveRequest {
    std::string file_path;
    std::string title;
    std::string artist;
    std::string album;
    std::string coverart_url;
    std::string format_str;
    std::optional<std::string> output_dir;
    bool delete_original = false;
};

// The library memory's requests.
struct FilesRequest {
    std::vector<std::string> files;
};

struct EditRequest {
    std::string file_path;
    std::string title;
    std::string artist;
    std::string album;
};

// Entries look like {"loc": ["body", "folder_path"], "msg": "Field required", "type": "missing"}.
using Faults = boost::json::array;

template <class Record>
using ReadResult = std::variant<Record, Faults>;

ReadResult<ScanRequest> read_scan_request(std::string_view body);
ReadResult<SettingsRequest> read_settings_request(std::string_view body);
ReadResult<IdentifyRequest> read_identify_request(std::string_view body);
ReadResult<SaveRequest> read_save_request(std::string_view body);
ReadResult<FilesRequest> read_files_request(std::string_view body);
ReadResult<EditRequest> read_edit_request(std::string_view body);

}  // namespace tunvera::app
