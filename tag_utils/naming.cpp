#include "tag_utils/naming.hpp"

// Placeholder until naming lands.
namespace tunvera::tags {

std::string sanitize_filename(std::string_view name) { return std::string(name); }

OutputPlan plan_output_path(const std::string& file_path, const std::string&, const std::string&,
                            const std::string&, const std::string&,
                            const std::optional<std::string>&) {
    return OutputPlan{file_path, file_path, {}, false};
}

}  // namespace tunvera::tags
