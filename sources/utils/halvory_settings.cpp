/*
 * Loads and saves settings as JSON while keeping a damaged file distinct from an absent one.
 * Reading ends in read_settings_strict, where a missing file means default settings and an
 * unusable one an error; read_settings turns that error into defaults as well. write_settings runs
 * the strict read first and writes only if it succeeds, so a damaged file stays in place.
 */
#include "utils/halvory_settings.h"

#include <string_view>
#include <system_error>

#include "utils/file_utils.h"
#include "utils/fs_path.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace Utils {

namespace {

std::optional<FsPath> settings_path() {
    auto path = FsPath::create(std::string_view(kSettingsFileName));
    if (!path) return std::nullopt;
    return std::move(*path);
}

// Whether anything (a file, a folder, a dangling link) has this name.
bool name_taken(const FsPath& path) {
    std::error_code ec;
    // An error other than a missing name leaves a type that is not not_found and so counts as
    // taken. The strict read then goes on to try the file instead of answering with defaults.
    return std::filesystem::symlink_status(path.native(), ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

HalvorySettings read_settings() {
    const auto path = settings_path();
    if (!path) return {};
    return read_settings(*path);
}

HalvorySettings read_settings(const FsPath& path) {
    auto settings = read_settings_strict(path);
    if (!settings) return {};
    return std::move(*settings);
}

std::expected<HalvorySettings, SettingsError> read_settings_strict(const FsPath& path, std::string* reason) {
    auto fail = [reason](SettingsError error, std::string text) {
        // Written on failure alone; after a success the caller's string keeps its old content.
        if (reason != nullptr) *reason = std::move(text);
        return std::unexpected(error);
    };
    if (!name_taken(path)) return HalvorySettings{};
    const auto content = read_file_content(path);
    if (!content) {
        if (content.error() == ContentError::EmptyFile) return fail(SettingsError::Empty, "the file is empty");
        return fail(SettingsError::Unreadable, "the file cannot be read");
    }
    // A view of content's bytes, so content has to outlive the parse.
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    auto settings = Json::deserialize<HalvorySettings>(text);
    if (!settings) return fail(SettingsError::NotSettings, "not settings JSON: " + settings.error());
    return std::move(*settings);
}

bool write_settings(const HalvorySettings& settings) {
    const std::string text = Json::serialize(settings);
    const auto path = settings_path();
    if (!path) return false;
    // What a damaged file held (a first node, the network identifier) is
    // not known; replacing it would lose it for good.
    if (std::string reason; !read_settings_strict(*path, &reason)) {
        LOG_WARNING("Settings file {} is damaged ({}): left as it is, nothing written", path->native(), reason);
        return false;
    }
    // A missing file passes the test above as default settings, so a first save gets here too.
    return write_file_content(*path, text).has_value();
}

std::optional<std::string> keep_damaged_settings(const FsPath& path) {
    // Each start with the same damaged file finds its copy kept already.
    const auto copy = set_aside(path.native(), KeptCopy::Damaged, SetAsideBy::Copy);
    if (!copy) return std::nullopt;
    return copy->native();
}

}  // namespace Utils
