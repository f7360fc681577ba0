/*
 * Turns one command line into a single opened link or action window, or into an error text for the
 * caller. run_command routes on the first argument: restoring a save package, the copy and save
 * commands, or else an action window. Arguments are checked first, and the link or window is
 * opened as the last step, so a refused command opens nothing. Opening links, showing windows and
 * reading input go through the Environment passed in, while file and mount lookups are made
 * directly.
 */
#include "windows-shell-commands/command/dispatch.hpp"

#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/hand_off.hpp"
#include "windows-shell-common/library_copy.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>

namespace quovanta_command {

namespace {

using Fault = std::unexpected<std::string>;

constexpr std::string_view kCopyLinkFailure =
    "Quovanta could not open the library-copy window. Check that Quovanta is installed.";

// Checks the form only: exactly 64 hexadecimal digits in either case.
bool is_revision(std::string_view text) {
    if (text.size() != 64) return false;
    // The cast matters, since isxdigit is undefined for a negative char, which a byte above 127
    // can be.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// The limit of 128 counts bytes, not characters, so a two-byte UTF-8 letter uses up two.
bool is_action_id(std::string_view text) {
    return !text.empty() && text.size() <= 128 && base::json::is_valid_utf8(text);
}

std::expected<void, std::string> restore(const std::vector<std::string>& args, const Environment& environment) {
    // Three arguments are the command itself, --path and the file.
    if (args.size() != 3 || args[1] != "--path") return Fault(std::string("Expected --path followed by one .savfx file"));
    auto link = hand_off::open_save_package(args[2]);
    if (!link) return Fault(link.error());
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a path
    // that has gone is refused before the window is asked for.
    if (::stat(args[2].c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fault(std::string("The selected save package is no longer a file"));
    if (!environment.open_link(*link))
        return Fault(std::string("Quovanta could not open the restore window. Check that Quovanta is installed."));
    return {};
}

// Needs at least the command name in args, which run_command makes sure of; args.begin() + 1 would
// be invalid on an empty list.
std::expected<void, std::string> copy(const std::vector<std::string>& args, const Environment& environment) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // After the mount option and its value, each path takes two arguments, hence 2 + 2 *
    // kMaxSelectedPaths. The minimum of 3 is there for --paths-stdin, which stands alone.
    if (rest.size() < 3 || rest.size() > 2 + 2 * kMaxSelectedPaths || rest[0] != "--mount-id")
        return Fault(std::string("Expected a mount identity and selected library path"));
    const auto mount_id = parse_mount_id(rest[1]);
    if (!mount_id) return Fault(std::string("Invalid mount identity"));
    std::vector<std::string> paths;
    // The list must be the only thing after the mount. Followed by more arguments, --paths-stdin
    // is treated as a path option and refused below.
    if (rest.size() == 3 && rest[2] == "--paths-stdin") {
        // One byte more than the limit is asked for, so that input of exactly the limit can be
        // told from input that is longer.
        auto bytes = environment.read_input(kMaxPathListBytes + 1);
        if (!bytes) return Fault(bytes.error());
        if (bytes->size() > kMaxPathListBytes) return Fault(std::string("Copy selection is too large"));
        auto list = parse_path_list(*bytes);
        if (!list) return Fault(list.error());
        paths = std::move(*list);
    } else {
        // At least three arguments and an even remainder mean at least one full pair, so rest[i +
        // 1] below always exists.
        if ((rest.size() - 2) % 2 != 0) return Fault(std::string("Expected selected mount paths"));
        for (std::size_t i = 2; i < rest.size(); i += 2) {
            if (rest[i] != "--path") return Fault(std::string("Expected selected mount paths"));
            paths.push_back(rest[i + 1]);
        }
    }
    std::vector<std::string> relative;
    // The mount found for each path must be the one named on the command line. A single path
    // elsewhere refuses the whole command rather than being left out.
    for (const auto& path : paths) {
        auto volume = actions::path_volume(path);
        if (!volume) return Fault(std::string("The selected mount is unavailable"));
        if (volume->mount_id != *mount_id) return Fault(std::string("Select items on one available mount"));
        relative.push_back(std::move(volume->relative_path));
    }
    namespace lc = windows_shell_common::library_copy;
    std::string link;
    // A single path under --copy-library links to the library itself, with no ticket. Everything
    // else, including --copy-library with several paths, is resolved as one selection.
    if (args[0] == "--copy-library" && relative.size() == 1) {
        auto selection = lc::get_library_copy_context(*mount_id, relative[0]);
        if (!selection) return Fault(selection.error());
        auto built = hand_off::open_library_copy(*mount_id, selection->library, relative[0]);
        if (!built) return Fault(built.error());
        link = std::move(*built);
    } else {
        auto selection = lc::resolve_copy_selection(*mount_id, relative, std::nullopt);
        if (!selection) return Fault(selection.error());
        if (args[0] == "--save-to-file") {
            // Saving takes a whole library as well as objects or members; in the other branch a
            // library is refused.
            if (selection->kind != "library" && selection->kind != "objects" && selection->kind != "members")
                return Fault(std::string("Unsupported Save to file selection"));
        } else if (selection->kind == "library") {
            return Fault(std::string("Choose Copy library for a library selection"));
        }
        // The link is built from the mount and the ticket, so the paths are not passed on. Saving
        // starts from this same link and converts it with export_link.
        auto built = hand_off::open_selection_ticket(*mount_id, selection->ticket);
        if (!built) return Fault(built.error());
        link = args[0] == "--save-to-file" ? hand_off::export_link(*built) : std::move(*built);
    }
    if (!environment.open_link(link)) return Fault(std::string(kCopyLinkFailure));
    return {};
}

// Options come as pairs in any order. An unknown name ends with the usage text, as does repeating
// an option that already has its value.
std::expected<void, std::string> action_window(const std::vector<std::string>& args, const Environment& environment) {
    constexpr std::string_view kUsage = "Expected --action <configured-id> --mount-id <hex> --path <selection>";
    std::optional<std::string> action, revision, path;
    std::optional<std::uint32_t> mount_id;
    bool path_given = false;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& option = args[i];
        // Null when the option is the last argument and has no value; each branch has to test it
        // before use.
        const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
        if (option == "--path") {
            if (path_given) return Fault(std::string(kUsage));
            path_given = true;
            if (value != nullptr) path = *value;
        } else if (option == "--action") {
            if (action) return Fault(std::string(kUsage));
            // A bad action ID is reported at once. A bad mount identity or revision is just left
            // unset, so "--revision abc" ends as a missing revision further down.
            if (value == nullptr || !is_action_id(*value)) return Fault(std::string("Invalid configured action ID"));
            action = *value;
        } else if (option == "--mount-id") {
            if (mount_id) return Fault(std::string(kUsage));
            if (value != nullptr) mount_id = parse_mount_id(*value);
        } else if (option == "--revision") {
            if (revision) return Fault(std::string(kUsage));
            if (value != nullptr && is_revision(*value)) revision = *value;
        } else {
            return Fault(std::string(kUsage));
        }
    }
    // The order of these checks decides which error is seen when several options are absent; an
    // empty command line ends here with "Missing action". They ask whether a value was set, so an
    // empty path counts as given.
    if (!action) return Fault(std::string("Missing action"));
    if (!mount_id) return Fault(std::string("Missing mount identity"));
    if (!revision) return Fault(std::string("Missing command catalogue revision"));
    if (!path) return Fault(std::string("Missing member path"));
    return environment.show_window(*mount_id, *action, *revision, *path);
}

}  // namespace

// Reads hexadecimal digits with one optional leading plus and gives nothing for other text, zero
// or a value past 32 bits. A 0x prefix is refused because x is no digit.
std::optional<std::uint32_t> parse_mount_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        // Each digit shifts the value by one place: for "1f", 1 becomes 1 * 16 + 15 = 31.
        value = value * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                            ? c - '0'
                                                            : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Tested after each digit, so the value entering a round fits 32 bits and the 64-bit sum
        // cannot wrap, however long the text. "100000000" fails at its ninth digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Accepts one flat JSON array of strings. An element of another type refuses the whole list, so a
// selection is never silently shortened.
std::expected<std::vector<std::string>, std::string> parse_path_list(std::string_view bytes) {
    auto value = base::json::read(bytes, {.max_bytes = kMaxPathListBytes, .max_depth = 2});
    if (!value || !value->is_array()) return Fault(std::string("Invalid copy selection"));
    std::vector<std::string> out;
    for (const auto& element : value->get_array()) {
        if (!element.is_string()) return Fault(std::string("Invalid copy selection"));
        out.emplace_back(element.get_string());
    }
    // An empty array is valid JSON but selects nothing. The upper bound is the one copy sets for
    // paths given as arguments.
    if (out.empty() || out.size() > kMaxSelectedPaths) return Fault(std::string("Select between 1 and 300 items"));
    return out;
}

// action_window is the fallback and gets the whole list, since its form has no command name and
// starts directly with options. An empty list goes there too, without args[0] being read.
std::expected<void, std::string> run_command(const std::vector<std::string>& args, const Environment& environment) {
    if (!args.empty() && args[0] == "--open-save-package") return restore(args, environment);
    if (!args.empty() && (args[0] == "--copy-library" || args[0] == "--copy-objects" || args[0] == "--save-to-file"))
        return copy(args, environment);
    return action_window(args, environment);
}

}  // namespace quovanta_command
