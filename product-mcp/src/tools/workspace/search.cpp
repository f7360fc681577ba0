// search: path and content hits under a directory, by substring (ASCII
// letters compared without case) or by an RE2 regular expression.
#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include "base/json/writer.hpp"

#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

// Walks a folder tree depth first and gathers path hits and matching lines into one list, bounded
// by a count and by the size of the answer. The path argument becomes an open starting folder plus
// the prefix to show, and the pattern becomes a matcher. One Search object then carries both
// through the recursion together with the running totals. Its walk hands each entry to visit,
// which tests the shown path and then, for a regular file, the content. A false from either ends
// the whole walk, and the reason is left in the object's state for the handler to report.
struct SearchArgs {
    std::string pattern;
    std::string path = ".";
    // Signed so that -1 can mean no bound; the handler refuses 0 and anything below -1.
    std::int64_t max_count = 20;
    bool use_regex = false;
};

json::DecodeResult decode_search(const json::Value& v, SearchArgs& a) {
    const std::array<json::Field, 4> fields{{
        {"pattern", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.pattern); }},
        {"path", json::Presence::Default, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"max_count", json::Presence::Default, [&](const json::Value& x) { return json::read_i64(x, a.max_count); }},
        {"use_regex", json::Presence::Default, [&](const json::Value& x) { return json::read_bool(x, a.use_regex); }},
    }};
    return json::decode_record(v, {.name = "SearchArgs", .min_array = 1}, fields);
}

ToolDescriptor search_definition() {
    return ToolDescriptor{
        "search", "Search workspace",
        "Search the MCP server working directory recursively for partial matches in relative paths and file contents. "
        "Use this tool instead of shell commands when you need one shared result list across path hits and content "
        "hits. Supports simple substring matching, regex patterns, and environment-expanded path prefixes such as "
        "%OVPATH%/app or $OVPATH/app.",
        object_schema({{"pattern", property("string",
                                            "Substring or regex pattern to search for in relative paths and file "
                                            "contents.")},
                       {"path", property("string",
                                         "Optional directory path to search within. Supports workspace-relative "
                                         "paths, absolute paths, and environment-expanded prefixes such as "
                                         "%OVPATH%/app, $OVPATH/app, or ${OVPATH}/app. Defaults to \".\".")},
                       {"max_count", property("integer",
                                              "Maximum total number of results to return across both path matches "
                                              "and content matches, each matching line counted. Use -1 for no "
                                              "upper bound.")},
                       {"use_regex", property("boolean",
                                              "When true, treat pattern as a regex. When false, use case-insensitive "
                                              "partial substring matching.")}},
                      {"pattern"}),
        ToolAnnotations{"Search workspace", true, false, true, false}};
}

// Where the walk starts and how its hits are named. Hits are shown relative to `base` behind
// `display_prefix`, while the walk begins at `root`. The two differ when a variable is followed by
// a subfolder: for $OVPATH/app the walk starts in app, but a file there is shown as $OVPATH/app/x,
// measured from $OVPATH.
struct SearchLocation {
    std::string echo_path;
    std::string display_prefix;
    fs::path root;
    fs::path base;
    // `root` held open (a relative path walked beneath the working directory).
    base::UniqueFd folder;
};

// Follows links, so a link to a directory counts as one; a path that cannot be examined counts as
// no folder.
bool is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath resolves links and needs the path to exist, but does not ask for a directory; callers
// that need one check it themselves. With a null buffer it allocates the result, which is freed
// here once copied.
Fallible<fs::path> real_dir(const fs::path& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::unexpected(os_error_text(errno));
    fs::path out(r);
    std::free(r);
    return out;
}

// Tries three forms in turn: a path with an environment variable, an absolute path, and a path
// under the working directory. Only the last returns an open folder; for the other two the handler
// opens `root` before walking.
Fallible<SearchLocation> resolve_search_location(std::string_view path) {
    auto expanded = expand_path_variables(path);
    if (!expanded) return std::unexpected(expanded.error());
    // The outer result tells of a failed expansion; an empty inner one means the path holds no
    // variable to expand, and the next forms are tried.
    if (*expanded) {
        const auto& e = **expanded;
        if (!is_folder(e.path)) return std::unexpected("directory was not found: " + path_text(e.path));
        // The part up to the first slash, "$OVPATH" for "$OVPATH/app". Without a slash find gives
        // npos and substr takes the whole text.
        const std::string prefix = e.display.substr(0, e.display.find('/'));
        auto prefix_expanded = expand_env_vars(prefix);
        if (!prefix_expanded) return std::unexpected(prefix_expanded.error());
        // A relative value would make the base depend on the working directory, so it is refused.
        if (!fs::path(*prefix_expanded).is_absolute())
            return std::unexpected("invalid environment path prefix in " + prefix);
        auto base = real_dir(*prefix_expanded);
        if (!base) return std::unexpected("failed to resolve directory for " + prefix + ": " + base.error());
        return SearchLocation{e.display, prefix, e.path, *base, base::UniqueFd()};
    }
    const std::string_view trimmed = trim_unicode(path);
    if (!trimmed.empty() && trimmed.front() == '/') {
        // Links are resolved first, so the echoed path and the hits show the real location and not
        // the one typed.
        auto c = real_dir(fs::path(std::string(trimmed)));
        if (!c) return std::unexpected("failed to resolve " + std::string(trimmed) + ": " + c.error());
        if (!is_folder(*c)) return std::unexpected("directory was not found: " + path_text(*c));
        return SearchLocation{path_text(*c), path_text(*c), *c, *c, base::UniqueFd()};
    }
    auto normalized = normalize_path_argument(path);
    if (!normalized) return std::unexpected(normalized.error());
    auto opened = open_existing_path(*normalized, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    struct stat st;
    // The open above does not insist on a directory, so the check is made on the descriptor. That
    // same descriptor is then moved into the location, and the folder checked is the folder
    // walked.
    if (::fstat(opened->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("directory was not found: " + path_text(opened->path));
    return SearchLocation{*normalized, *normalized, opened->path, opened->path, std::move(opened->fd)};
}

// Works in one of two modes: a set `regex_` means regular expression, a null one means substring
// search with `needle_`. regex() may be called only when is_regex() is true, as it dereferences
// the pointer.
class Matcher {
public:
    static Fallible<Matcher> make(const std::string& pattern, bool use_regex) {
        Matcher m;
        if (use_regex) {
            RE2::Options options;
            options.set_log_errors(false);
            // An RE2 object can be neither copied nor moved; holding it by pointer lets the
            // matcher be returned by value. With logging off, a bad pattern shows up only in the
            // error returned below.
            m.regex_ = std::make_shared<RE2>(pattern, options);
            if (!m.regex_->ok()) return std::unexpected("invalid regex pattern: " + m.regex_->error());
        } else {
            m.needle_ = ascii_lower(pattern);
        }
        return m;
    }
    bool matches(std::string_view text) const {
        // PartialMatch looks for the expression anywhere in the text and minds case unless the
        // pattern turns that off, for example with (?i).
        if (regex_) return RE2::PartialMatch(text, *regex_);
        // The needle was lower-cased when it was made, so only the text needs it here: "ReadMe"
        // finds "README.md".
        return ascii_lower(text).find(needle_) != std::string::npos;
    }
    bool is_regex() const { return regex_ != nullptr; }
    const std::string& needle() const { return needle_; }
    const RE2& regex() const { return *regex_; }

private:
    std::shared_ptr<RE2> regex_;
    std::string needle_;
};

// What the results of one answer may take, as their pretty text: the text
// is then written as a JSON string, whose escapes make it longer.
constexpr std::size_t kResultsBudget = kMaxTextBytes / 2;
// A match's members and indentation besides its line's text.
constexpr std::size_t kMatchOverhead = 64;

// One search in progress. The location and matcher are held by reference and must outlive it. The
// handler fills the first five members by position, so their order is part of the contract.
struct Search {
    const SearchLocation& location;
    const Matcher& matcher;
    std::int64_t max_count;
    json::Array results;
    std::optional<std::string> failure;
    // Path hits and matching lines taken, and the size their text takes.
    std::int64_t counted = 0;
    std::size_t size = 0;
    // Where the answer stopped for its size: the file and the line after
    // the last one taken (0 when the file's lines were not begun).
    std::optional<std::pair<std::string, std::uint64_t>> cut;

    // Once `cut` is set the answer stays full, even when a shorter result would still fit.
    bool full() const { return cut || (max_count != -1 && counted >= max_count); }

    // Takes one result of `bytes` of text, unless the bound or the size is reached.
    bool take(std::size_t bytes) {
        if (full()) return false;
        // Refusing for size changes no total and leaves full() false. The callers read that as the
        // size bound having been hit and record the place in `cut`.
        if (size + bytes + kMatchOverhead > kResultsBudget) return false;
        // A string of 36 written bytes is charged as 100, the fixed overhead included.
        size += bytes + kMatchOverhead;
        ++counted;
        return true;
    }

    // Turns an entry's path into the one shown. With prefix "$OVPATH" an entry app/x becomes
    // "$OVPATH/app/x"; with prefix "." the relative path stands alone; the base itself shows as
    // the bare prefix. If no relative path can be formed, the error is kept in `failure`, which
    // later replaces the whole answer.
    std::optional<std::string> hit_path(const fs::path& entry) {
        auto rel = relative_path(location.base, entry);
        if (!rel) {
            failure = rel.error();
            return std::nullopt;
        }
        if (location.display_prefix == ".") return *rel;
        if (*rel == ".") return location.display_prefix;
        return location.display_prefix + "/" + *rel;
    }

    // One matching line, unless the answer is full; at its size bound the
    // line is where the answer stopped.
    bool add_match(json::Array& matches, const std::string& shown, std::uint64_t number, std::string_view line) {
        // Tested before take() so that stopping at max_count is not recorded as a cut for size.
        if (full()) return false;
        if (!take(base::json::written_string_size(line))) {
            if (!full()) cut = {shown, number};
            return false;
        }
        json::Object m;
        m.set("line", number);
        m.set("text", std::string(line));
        matches.push_back(std::move(m));
        return true;
    }

    // The matching lines of one text, numbered from 1, as many as the
    // answer still takes.
    json::Array matching_lines(const std::string& text, const std::string& shown) {
        json::Array matches;
        std::size_t pos = 0;
        std::uint64_t number = 0;
        if (!matcher.is_regex()) {
            // One lower-cased copy of the whole text; lines are cut only
            // around the occurrences.
            const std::string lowered = ascii_lower(text);
            // Lower-casing ASCII letters keeps every byte in its place, so offsets found in the
            // lowered copy are used directly on the original text, from which the shown line is
            // taken.
            std::size_t line_start = 0;
            std::uint64_t line_number = 1;
            std::size_t counted_to = 0;
            std::size_t found = matcher.needle().empty() ? 0 : lowered.find(matcher.needle());
            while (found != std::string::npos && found < text.size()) {
                for (std::size_t i = counted_to; i < found; ++i) {
                    if (text[i] == '\n') {
                        ++line_number;
                        line_start = i + 1;
                    }
                }
                counted_to = found;
                std::size_t end = text.find('\n', found);
                if (end == std::string::npos) end = text.size();
                std::string_view line(text.data() + line_start, end - line_start);
                // The carriage return of a CRLF ending is dropped; one at the very end of the
                // text, with no line break after it, is kept. The regex loop below does the same.
                if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
                // A needle with a line break in it cannot lie within one line, so it yields no
                // matches, as lines are the unit of the answer.
                if (matcher.needle().find('\n') == std::string::npos)
                    if (!add_match(matches, shown, line_number, line)) break;
                if (end >= text.size()) break;
                // Goes on after the end of this line, so a line with several occurrences is taken
                // once.
                found = lowered.find(matcher.needle(), end + 1);
            }
            return matches;
        }
        // Each line is matched by itself, so ^ and $ bind to its ends. A final line break adds no
        // empty line: "a\n" has one line, and an empty text has none.
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string_view line = nl == std::string::npos ? std::string_view(text).substr(pos)
                                                            : std::string_view(text).substr(pos, nl - pos);
            if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++number;
            if (matcher.matches(line))
                if (!add_match(matches, shown, number, line)) break;
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return matches;
    }

    // False once the walk must stop (bound reached or a failure). `folder`
    // holds the entry; a file is opened from it without following a link.
    bool visit(int folder, const fs::path& entry, bool is_regular) {
        auto shown = hit_path(entry);
        if (!shown) return false;
        // The pattern is tested against the path as shown, display prefix included.
        if (matcher.matches(*shown)) {
            if (!take(base::json::written_string_size(*shown))) {
                if (!full()) cut = {*shown, 0};
                return false;
            }
            json::Object hit;
            hit.set("path", *shown);
            hit.set("type", "path_match");
            results.push_back(std::move(hit));
            // This hit may have been the last one allowed; stopping here spares reading the file.
            if (full()) return false;
        }
        if (is_regular) {
            base::UniqueFd file(
                ::openat(folder, entry.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            // A file that cannot be opened or read, or is not valid UTF-8, adds no content hits
            // and no message; a path hit already taken for it stays.
            auto bytes = file.get() < 0 ? Fallible<std::string>(std::unexpected(std::string()))
                                        : read_file_bytes(file.get(), kMaxFileBytes);
            if (bytes && base::json::is_valid_utf8(*bytes)) {
                auto matches = matching_lines(*bytes, *shown);
                // A file gives one content entry however many lines match, but each line counts:
                // three matching lines add one entry and 3 to the count. The entry is stored
                // before the full() test, so lines gathered before a stop are kept.
                if (!matches.empty()) {
                    json::Object hit;
                    hit.set("matches", std::move(matches));
                    hit.set("path", *shown);
                    hit.set("type", "content_match");
                    results.push_back(std::move(hit));
                }
                if (full()) return false;
            }
        }
        return true;
    }

    // Each folder entered is opened from the one above without following a
    // link: a folder swapped for a link meanwhile is passed over.
    bool walk(int folder, const fs::path& dir) {
        auto names = platform::folders::read_folder_entries(folder);
        if (!names) return true;  // passed over without a message
        for (const auto& e : *names) {
            const fs::path p = dir / e.name;
            bool is_dir = e.type == DT_DIR, is_reg = e.type == DT_REG;
            // Some filesystems leave the entry type unknown, so it is looked up without following
            // links. A symbolic link is then neither folder nor regular file: its path is tested,
            // but it is neither read nor entered.
            if (e.type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                is_dir = S_ISDIR(st.st_mode);
                is_reg = S_ISREG(st.st_mode);
            }
            // The entry is visited before it is entered, so a folder's own path hit comes ahead of
            // the hits inside it.
            if (!visit(folder, p, is_reg)) return false;
            if (!is_dir) continue;
            // The subfolder's descriptor stays open while everything below it is walked, so the
            // number held open grows with depth. A folder that cannot be opened is skipped.
            auto sub = platform::folders::open_subfolder(folder, e.name.c_str());
            if (!sub) continue;
            if (!walk(sub->get(), p)) return false;
        }
        return true;
    }
};

ToolCallResult search(SearchArgs args) {
    // Spaces around the pattern are dropped in regex mode too, and a pattern of nothing but spaces
    // is refused as empty.
    const std::string pattern(trim_unicode(args.pattern));
    if (pattern.empty()) return tool_error_result("search pattern must not be empty");
    auto location = resolve_search_location(args.path);
    if (!location) return tool_error_result(location.error());
    if (args.max_count != -1 && args.max_count < 1)
        return tool_error_result("max_count must be at least 1, or -1 for no upper bound");
    auto matcher = Matcher::make(pattern, args.use_regex);
    if (!matcher) return tool_error_result(matcher.error());
    // Variable and absolute paths arrive without an open folder. O_DIRECTORY makes the open fail
    // if the path no longer names a directory.
    if (location->folder.get() < 0) {
        location->folder = base::UniqueFd(::open(location->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (location->folder.get() < 0)
            return tool_error_result("directory was not found: " + path_text(location->root));
    }
    Search s{*location, *matcher, args.max_count, {}, std::nullopt};
    // The returned flag is not needed: why the walk stopped is read from `failure` and `cut`.
    s.walk(location->folder.get(), location->root);
    if (s.failure) return tool_error_result(*s.failure);
    json::Object result;
    result.set("max_count", args.max_count);
    result.set("path", location->echo_path);
    result.set("pattern", pattern);
    result.set("results", std::move(s.results));
    if (s.cut) {
        const auto& [where, line] = *s.cut;
        result.set("truncated",
                   "the results stop at " + where + (line ? " line " + std::to_string(line) : std::string()) +
                       ", as many as one answer holds; search a narrower path or pattern for the rest" +
                       (line ? ", or read " + where + " with read_file from start_line " + std::to_string(line)
                             : std::string()));
    }
    result.set("use_regex", args.use_regex);
    return tool_text_result(json::write_pretty(result));
}

}  // namespace

std::unique_ptr<McpTool> search_tool() { return make_tool<SearchArgs>("search", search_definition, decode_search, search); }

}  // namespace quovanta_mcp::tools
