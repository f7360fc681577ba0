/*
 * Reads and writes the settings document and answers the settings page in JSON. Reading goes from
 * the file's text through the parser to a document of version and settings, and read_settings
 * accepts only version 1. Writing builds the text by hand and passes it to replace_file_durably.
 * SettingsManager joins these to the start-up entry and holds nothing but the path, so the file is
 * read afresh for each query. Errors travel up as text, with the path added where the file is
 * known.
 */
#include "desktop/src/settings/settings.hpp"

#include "desktop/src/settings/durable_file.hpp"
#include "desktop/src/settings/json_record.hpp"
#include "desktop/src/settings/startup_entry.hpp"

#include "base/json/writer.hpp"
#include "platform/src/folders/folders.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

namespace quovanta_lib {

namespace {

// These lists give both the key names and the positions in the array form, and the code below uses
// their indexes. Reordering one changes which value lands in which setting. In the array form a
// whole document can read `[1,[true,false,1700000000]]`.
constexpr std::array<std::string_view, 2> kDocumentFields{"version", "settings"};
constexpr std::array<std::string_view, 3> kSettingsFields{"autostart", "minimized", "lastSaved"};
constexpr std::array<std::string_view, 2> kRequestFields{"autostart", "minimized"};

struct SettingsDocument {
    std::uint32_t version = 0;
    QuovantaSettings settings;
};

// Starts from the defaults and replaces only what is present, so `{"minimized":true}` leaves
// `autostart` false and `last_saved` empty.
std::expected<QuovantaSettings, std::string> settings_from(const boost::json::value& value) {
    auto fields = json_record::fields_of(value, kSettingsFields, "settings");
    if (!fields) return std::unexpected(fields.error());
    QuovantaSettings settings;
    if (const auto* v = (*fields)[0]) {
        auto b = json_record::boolean(*v, "autostart");
        if (!b) return std::unexpected(b.error());
        settings.autostart = *b;
    }
    if (const auto* v = (*fields)[1]) {
        auto b = json_record::boolean(*v, "minimized");
        if (!b) return std::unexpected(b.error());
        settings.minimized = *b;
    }
    // Null counts as absent here, unlike for the two booleans, because settings_document_text
    // writes null when there is no time.
    if (const auto* v = (*fields)[2]; v != nullptr && !v->is_null()) {
        auto n = json_record::unsigned_integer(*v, "lastSaved", std::numeric_limits<std::uint64_t>::max());
        if (!n) return std::unexpected(n.error());
        settings.last_saved = *n;
    }
    return settings;
}

// Both outer fields are required, although each setting within may be left out: `{"version":1}`
// fails with a missing `settings`, while `{"version":1,"settings":{}}` gives the defaults.
std::expected<SettingsDocument, std::string> document_from(std::string_view text) {
    auto value = json_record::parse(text, kMaxSettingsBytes);
    if (!value) return std::unexpected(value.error());
    auto fields = json_record::fields_of(*value, kDocumentFields, "the settings document");
    if (!fields) return std::unexpected(fields.error());
    if ((*fields)[0] == nullptr) return std::unexpected(std::string("missing field `version`"));
    if ((*fields)[1] == nullptr) return std::unexpected(std::string("missing field `settings`"));
    // The bound is the largest 32-bit number, so the cast at the end of this function loses
    // nothing.
    auto version = json_record::unsigned_integer(*(*fields)[0], "version", std::numeric_limits<std::uint32_t>::max());
    if (!version) return std::unexpected(version.error());
    auto settings = settings_from(*(*fields)[1]);
    if (!settings) return std::unexpected(settings.error());
    return SettingsDocument{static_cast<std::uint32_t>(*version), *settings};
}

}  // namespace

std::expected<std::string, std::string> settings_path() {
    auto folder = platform::folders::quovanta_data_dir();
    if (!folder) return std::unexpected(std::string("could not resolve the local application data directory"));
    return *folder + "/settings.json";
}

std::expected<QuovantaSettings, std::string> read_settings(const std::string& path) {
    struct stat info {};
    // Without this check, a first start with no file would end in the open error of read_text_file
    // instead of the defaults.
    if (::stat(path.c_str(), &info) != 0) return QuovantaSettings{};
    auto text = read_text_file(path, kMaxSettingsBytes);
    if (!text) return std::unexpected("could not read " + path + ": " + text.error());
    if (json_record::is_blank(*text)) return QuovantaSettings{};
    auto document = document_from(*text);
    if (!document) return std::unexpected("could not parse " + path + ": " + document.error());
    // Checked after the document has been parsed, so this text appears only for a document that
    // has the known shape but another number, such as 2. Any change to the number
    // settings_document_text writes must be matched here.
    if (document->version != 1) {
        return std::unexpected("unsupported settings version " + std::to_string(document->version) + " in " + path);
    }
    return document->settings;
}

// The pieces can be joined without escaping because the values are only true, false, null or
// decimal digits. A setting holding text would need base::json::append_string, as in
// settings_answer_json.
std::string settings_document_text(const QuovantaSettings& settings) {
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return "{\n  \"version\": 1,\n  \"settings\": {\n    \"autostart\": " + flag(settings.autostart) +
           ",\n    \"minimized\": " + flag(settings.minimized) + ",\n    \"lastSaved\": " +
           (settings.last_saved ? std::to_string(*settings.last_saved) : std::string("null")) + "\n  }\n}\n";
}

std::expected<void, std::string> write_settings(const std::string& path, const QuovantaSettings& settings) {
    const auto folder = std::filesystem::path(path).parent_path();
    // replace_file_durably would take a bare file name as one in the current folder; here it is
    // refused, so the settings do not land wherever the program was started.
    if (folder.empty()) return std::unexpected(std::string("settings path has no parent directory"));
    // The folders come first because the temporary file is created beside the target and its open
    // fails without them. The result tests true on failure.
    if (auto failed = platform::folders::create_directories(folder, 0755)) {
        return std::unexpected("could not create " + folder.string() + ": " + os_error_text(failed.value()));
    }
    auto written = replace_file_durably(path, settings_document_text(settings));
    if (!written) return std::unexpected("could not write " + path + ": " + written.error());
    return {};
}

std::string settings_answer_json(const QuovantaSettings& settings) {
    std::string out = "{\"autostart\":";
    out += settings.autostart ? "true" : "false";
    out += ",\"minimized\":";
    out += settings.minimized ? "true" : "false";
    out += ",\"lastSaved\":";
    out += settings.last_saved ? std::to_string(*settings.last_saved) : std::string("null");
    out += ",\"applicationVersion\":";
    // The version is the one text value in the answer, and append_string supplies the quotes that
    // the pieces around it leave out.
    base::json::append_string(out, kQuovantaVersion);
    out += "}";
    return out;
}

// Stricter than reading the file: both fields must be present, so `[true]` is refused with
// "missing field `minimized`" rather than filled with a default. A save therefore cannot reset a
// setting the page did not mention.
std::expected<SaveSettingsRequest, std::string> read_save_settings_request(std::string_view json) {
    auto value = json_record::parse(json, kMaxSettingsBytes);
    if (!value) return std::unexpected(value.error());
    auto fields = json_record::fields_of(*value, kRequestFields, "the request");
    if (!fields) return std::unexpected(fields.error());
    SaveSettingsRequest request;
    // Must keep the order of kRequestFields, since one index serves both.
    bool* targets[] = {&request.autostart, &request.minimized};
    for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
        if ((*fields)[i] == nullptr) return std::unexpected("missing field `" + std::string(kRequestFields[i]) + "`");
        auto b = json_record::boolean(*(*fields)[i], kRequestFields[i]);
        if (!b) return std::unexpected(b.error());
        *targets[i] = *b;
    }
    return request;
}

std::expected<std::string, std::string> SettingsManager::get() const {
    auto settings = read_settings(path_);
    if (!settings) return std::unexpected(settings.error());
    return settings_answer_json(*settings);
}

std::expected<std::string, std::string> SettingsManager::save(const SaveSettingsRequest& request) const {
    // The start-up entry goes first, so that a failure here returns before the file is written and
    // the file does not claim a setting that was refused.
    if (auto started = configure_os_startup(request.autostart); !started) return std::unexpected(started.error());
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast below, where a negative count would wrap: -1 would become
    // 18446744073709551615.
    if (since_epoch.count() < 0) {
        return std::unexpected(std::string("system clock is before the Unix epoch: the time lies before 1970"));
    }
    // Part seconds are dropped by the cast, so 1700000000.9 seconds is saved as 1700000000.
    QuovantaSettings settings{request.autostart, request.minimized,
                              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count())};
    if (auto written = write_settings(path_, settings); !written) return std::unexpected(written.error());
    return settings_answer_json(settings);
}

}  // namespace quovanta_lib
