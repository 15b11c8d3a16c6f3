#include "utils/halvory_settings.h"

#include <string_view>

#include "utils/file_utils.h"
#include "utils/fs_path.h"
#include "utils/json_convert.h"

namespace Utils {

HalvorySettings read_settings() {
    const auto path = FsPath::create(std::string_view(kSettingsFileName));
    if (!path) return {};
    return read_settings(*path);
}

HalvorySettings read_settings(const FsPath& path) {
    const auto content = read_file_content(path);
    if (!content) return {};
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    auto settings = Json::deserialize<HalvorySettings>(text);
    if (!settings) return {};
    return std::move(*settings);
}

bool write_settings(const HalvorySettings& settings) {
    const std::string text = Json::serialize(settings);
    const auto path = FsPath::create(std::string_view(kSettingsFileName));
    if (!path) return false;
    return write_file_content(*path, text).has_value();
}

}  // namespace Utils
