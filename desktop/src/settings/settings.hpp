#pragma once
// The user's two desktop settings (start at sign-in, start with no window)
// and the file that keeps them, "settings.json" in the product's folder of
// the local application data folder ($XDG_DATA_HOME/Quovanta).
//
// The file is written whole through a new file and a rename, so a reader
// that meets a save in progress sees the old settings or the new ones, never
// a damaged or blank file. Reading is lenient (keys in any order, unknown
// keys ignored, every setting optional, the positional array form accepted);
// a missing or blank file reads as the defaults. Nothing is locked: the
// settings page may save while the boot coordinator reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta_lib {

// The program's version, as the settings answer carries it.
inline constexpr std::string_view kQuovantaVersion = "1.1.24";

// The longest settings file read; a longer one is refused before parsing.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

struct QuovantaSettings {
    bool autostart = false;
    bool minimized = false;
    // Whole seconds since 1970-01-01 00:00:00 UTC.
    std::optional<std::uint64_t> last_saved;

    bool operator==(const QuovantaSettings&) const = default;
};

// The settings file's path: "<local data folder>/Quovanta/settings.json", or
// the text "could not resolve the local application data directory".
std::expected<std::string, std::string> settings_path();

// The settings in `path`: the defaults when there is no file or it is blank;
// "could not read {path}: {error}", "could not parse {path}: {description}"
// or "unsupported settings version {n} in {path}" otherwise.
std::expected<QuovantaSettings, std::string> read_settings(const std::string& path);

// Writes `settings` as the whole document (version 1, two-space indentation,
// a final line feed), creating the folders above it. Errors: "settings path
// has no parent directory", "could not create {folder}: {error}", "could not
// write {path}: {error}".
std::expected<void, std::string> write_settings(const std::string& path, const QuovantaSettings& settings);

// The document text write_settings writes.
std::string settings_document_text(const QuovantaSettings& settings);

// The settings as the settings page receives them: compact JSON with
// "autostart", "minimized", "lastSaved" (null when absent) and
// "applicationVersion".
std::string settings_answer_json(const QuovantaSettings& settings);

// What the settings page saves.
struct SaveSettingsRequest {
    bool autostart = false;
    bool minimized = false;
};

// Reads a save request from JSON text: an object with the boolean keys
// "autostart" and "minimized" (other keys ignored), or a two-element array of
// them. The error names the key or the position.
std::expected<SaveSettingsRequest, std::string> read_save_settings_request(std::string_view json);

// The shared state holding the settings file's path (set once at start-up),
// and the two settings commands served from it.
class SettingsManager {
public:
    explicit SettingsManager(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // The settings answer of what the file holds now.
    std::expected<std::string, std::string> get() const;

    // Applies the start-up entry, then writes the settings with the current
    // time as lastSaved; answers what was written (the file is not read
    // back). A refused start-up entry leaves the file untouched.
    std::expected<std::string, std::string> save(const SaveSettingsRequest& request) const;

private:
    std::string path_;
};

}  // namespace quovanta_lib
