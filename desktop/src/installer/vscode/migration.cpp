/*
 * Moves a VS Code profile from two retired extensions to three new ones by running the editor's
 * command-line program. migrate_vscode_extensions makes a temporary folder and hands it to
 * run_migration, which checks the user, verifies the payload into private copies, installs those
 * and lists the extensions again. The order matters: a retired extension is uninstalled only after
 * a fresh listing shows all the replacements at the bundle's version or newer. Errors travel up as
 * text in std::expected, and the final outcome is also written to a JSON file in the payload
 * folder.
 */
#include "desktop/src/installer/vscode/migration.hpp"

#include "base/bytes.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "desktop/src/installer/config_files.hpp"
#include "desktop/src/installer/user_check.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace quovanta::installer {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// What the bundle entry at the same position must name, so the order of kNewSet is part of the
// payload format.
struct ExpectedExtension {
    const char* id;
    const char* file;
};
constexpr std::array<ExpectedExtension, 3> kNewSet{{{"quovanta.quovanta-sql", "quovanta-sql.vsix"},
                                                    {"quovanta.quovanta-debugger", "quovanta-debugger.vsix"},
                                                    {"quovanta.quovanta-command", "quovanta-command.vsix"}}};
// The bundle's replaces list must equal this one, order included. It is also the order of
// uninstalling.
constexpr std::array<const char*, 2> kRetired{"quovanta.quovanta-ibmi", "quovanta.quovanta-fs"};

// Bounds a whole package, which is held in memory while it is hashed and read.
constexpr std::uint64_t kVsixLimit = std::uint64_t(64) << 20;
// Bounds the unpacked manifest, which can be much larger than its compressed form. Signed, to
// compare with libarchive's signed entry sizes.
constexpr std::int64_t kVsixManifestLimit = std::int64_t(1) << 20;
constexpr std::size_t kBundleLimit = std::size_t(1) << 20;
// What the editor's program may print before its output is refused.
constexpr std::size_t kOutputLimit = std::size_t(16) << 20;

bool product_id(std::string_view id) {
    for (const auto& e : kNewSet)
        if (id == e.id) return true;
    for (const char* r : kRetired)
        if (id == r) return true;
    return false;
}

// The 32-byte digest becomes 64 lowercase hex digits, so a recorded hash has to be lowered before
// it is compared.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return base::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()), base::HexCase::Lower);
}

// A strict record: exactly `keys`, each once (the reader refuses repeats).
std::expected<const bj::object*, std::string> record(const bj::value& v, std::string_view name, std::initializer_list<const char*> keys) {
    const bj::object* o = v.if_object();
    if (!o) return std::unexpected("invalid type: expected struct " + std::string(name));
    for (const auto& member : *o) {
        bool known = false;
        for (const char* k : keys) known = known || member.key() == k;
        if (!known) return std::unexpected("unknown field `" + std::string(member.key()) + "` in struct " + std::string(name));
    }
    // Unknown names are already refused, so once this loop passes the members are exactly the
    // keys.
    for (const char* k : keys)
        if (!o->contains(k)) return std::unexpected("missing field `" + std::string(k) + "` in struct " + std::string(name));
    // Points into v, so it may be used only while the parsed value lives.
    return o;
}

// The key must have been confirmed by record() first, since at() throws on a missing member.
std::expected<std::string, std::string> string_field(const bj::object& o, const char* key) {
    const bj::value& v = o.at(key);
    if (!v.is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
    return std::string(v.as_string());
}

// Checks shape and types only. Which version, ids and file names are acceptable is decided in
// read_migration_payload.
std::expected<Bundle, std::string> parse_bundle(std::string_view text) {
    auto value = base::json::read(text, {kBundleLimit, 16});
    if (!value) return std::unexpected(value.error().display());
    auto root = record(*value, "Bundle", {"version", "replaces", "extensions"});
    if (!root) return std::unexpected(root.error());
    Bundle bundle;
    const bj::value& version = (*root)->at("version");
    // The range is checked before the narrowing cast, so 4294967296 is refused instead of wrapping
    // to 0.
    if (!(version.is_int64() && version.as_int64() >= 0 && version.as_int64() <= UINT32_MAX))
        return std::unexpected(std::string("invalid type for `version`: expected an unsigned 32-bit integer"));
    bundle.version = static_cast<std::uint32_t>(version.as_int64());
    const bj::array* replaces = (*root)->at("replaces").if_array();
    if (!replaces) return std::unexpected(std::string("invalid type for `replaces`: expected an array"));
    for (const auto& r : *replaces) {
        if (!r.is_string()) return std::unexpected(std::string("invalid type in `replaces`: expected a string"));
        bundle.replaces.emplace_back(r.as_string());
    }
    const bj::array* extensions = (*root)->at("extensions").if_array();
    if (!extensions) return std::unexpected(std::string("invalid type for `extensions`: expected an array"));
    for (const auto& e : *extensions) {
        auto fields = record(e, "Extension", {"id", "version", "file", "sha256"});
        if (!fields) return std::unexpected(fields.error());
        PayloadExtension ext;
        auto id = string_field(**fields, "id");
        auto version_text = string_field(**fields, "version");
        auto file = string_field(**fields, "file");
        auto sha = string_field(**fields, "sha256");
        // Reports the first bad field in this order; after the loop all four can be dereferenced.
        for (auto* f : {&id, &version_text, &file, &sha})
            if (!*f) return std::unexpected(f->error());
        auto parsed = vscode::parse_version(*version_text);
        if (!parsed) return std::unexpected("invalid version \"" + *version_text + "\": " + parsed.error());
        bundle.extensions.push_back({*id, *parsed, *file, *sha, {}});
    }
    return bundle;
}

// Lets every early return free the libarchive reader.
struct VsixArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using VsixArchive = std::unique_ptr<struct archive, VsixArchiveCloser>;

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return std::string("invalid Zip archive: ") + (text ? text : "unreadable archive");
}

// The reader works on the caller's bytes without copying them, so they must outlive it. Only ZIP
// is enabled, and with no filters a compressed wrapper around the archive is not unpacked.
std::expected<VsixArchive, std::string> open_memory(std::string_view bytes) {
    VsixArchive reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_support_filter_none(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(archive_text(reader.get()));
    return reader;
}

constexpr const char* kManifestName = "extension/package.json";

// The package manifest's text from a .vsix held in memory.
std::expected<std::string, std::string> package_manifest(std::string_view bytes) {
    // The first pass counts the entries with the manifest's name and the second reads the one
    // found. With two such entries, this check and the editor might each pick a different one, so
    // the count must be exactly one. The reader only moves forward, hence the second open on the
    // same bytes.
    auto reader = open_memory(bytes);
    if (!reader) return std::unexpected(reader.error());
    std::size_t found = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; other codes end the reading.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_text(reader->get()));
        const char* name = archive_entry_pathname(entry);
        if (name && std::strcmp(name, kManifestName) == 0) ++found;
    }
    if (found != 1) return std::unexpected(std::string("VSIX must contain exactly one package manifest"));
    reader = open_memory(bytes);
    if (!reader) return std::unexpected(reader.error());
    // Needs no end-of-archive case, since the first pass saw a match. If the end were reached all
    // the same, ARCHIVE_EOF is neither OK nor WARN and returns an error.
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader->get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_text(reader->get()));
        const char* name = archive_entry_pathname(entry);
        if (!name || std::strcmp(name, kManifestName) != 0) continue;
        if (archive_entry_is_encrypted(entry)) return std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file"));
        // An early refusal by declared size, which may be absent; the loop below counts the bytes
        // that really come out.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kVsixManifestLimit)
            return std::unexpected(std::string("VSIX package manifest is too large"));
        std::string text;
        char buffer[8192];
        // Text may pass the limit by at most one buffer before the loop stops. At exactly 1048576
        // bytes it reads once more: an end there is accepted, while further data makes the size
        // check below fail.
        while (text.size() <= static_cast<std::size_t>(kVsixManifestLimit)) {
            const la_ssize_t n = archive_read_data(reader->get(), buffer, sizeof buffer);
            if (n < 0) return std::unexpected(archive_text(reader->get()));
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (text.size() > static_cast<std::size_t>(kVsixManifestLimit)) return std::unexpected(std::string("VSIX package manifest is too large"));
        return text;
    }
}

// O_EXCL demands a new file, so a name that already exists in the folder is an error and is not
// overwritten.
std::expected<void, std::string> write_private_copy(const fs::path& path, std::string_view bytes) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    if (int error = write_all_and_sync(fd.get(), bytes)) return std::unexpected(os_error_text(error));
    return {};
}

// ext.file must already match kNewSet. It is then a plain file name, and joining it to payload or
// private_folder stays inside that folder.
std::expected<void, std::string> verify_extension(const fs::path& payload, PayloadExtension& ext, const fs::path& private_folder) {
    const fs::path path = payload / ext.file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    // Gives a size error that names the file. The read below carries the same bound, in case the
    // file grows after the stat.
    if (static_cast<std::uint64_t>(st.st_size) > kVsixLimit) return std::unexpected("VSIX is too large: " + ext.file);
    // The hash, the manifest check and the private copy all use this one read, so they concern the
    // same bytes even if the payload file changes meanwhile.
    auto bytes = read_bounded_file(path, kVsixLimit);
    if (!bytes) return std::unexpected(os_error_text(bytes.error()));
    // The bundle may spell the hash in capitals; sha256_hex gives lowercase.
    std::string given = ext.sha256;
    for (char& c : given)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (sha256_hex(*bytes) != given) return std::unexpected("VSIX hash mismatch: " + ext.file);
    auto manifest_text = package_manifest(*bytes);
    if (!manifest_text) return std::unexpected(manifest_text.error());
    // Unlike the bundle metadata, a package manifest may repeat a key; the last value counts.
    auto manifest = base::json::read(*manifest_text, {kVsixManifestLimit + 1, 256, base::json::DuplicateKeys::KeepLast});
    if (!manifest) return std::unexpected(manifest.error().display());
    // Gives none for a root that is not an object, a missing key or a value that is not a string.
    // None equals no string, so each case ends as a mismatch below.
    const auto member = [&](const char* key) -> std::optional<std::string> {
        const bj::object* o = manifest->if_object();
        const bj::value* v = o ? o->if_contains(key) : nullptr;
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->as_string());
    };
    // The id is publisher, dot, name: quovanta.quovanta-sql needs publisher quovanta and name
    // quovanta-sql.
    if (member("publisher") != "quovanta" || member("name") != ext.id.substr(std::strlen("quovanta.")) || member("version") != ext.version.text())
        return std::unexpected("VSIX identity/version mismatch: " + ext.file);
    ext.verified_copy = private_folder / ext.file;
    return write_private_copy(ext.verified_copy, *bytes);
}

// posix_spawn does not search PATH, so the full path is worked out here. A launcher with a slash
// is taken as given; a bare name must be one of three known ones.
std::expected<fs::path, std::string> program_path(const std::string& launcher) {
    if (launcher.find('/') != std::string::npos) {
        if (::access(launcher.c_str(), X_OK) != 0) return std::unexpected(std::string("VS Code CLI is unavailable"));
        return fs::path(launcher);
    }
    if (launcher != "code" && launcher != "code-insiders" && launcher != "codium") return std::unexpected(std::string("invalid VS Code CLI path"));
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // From /usr/bin:/bin the first pass takes /usr/bin and leaves /bin. With no colon left,
        // rest becomes empty and the loop ends after that folder.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Empty and relative entries depend on the current directory, so they are passed over.
        if (folder.empty() || folder.front() != '/') continue;
        const fs::path candidate = fs::path(folder) / launcher;
        struct stat st {};
        // X_OK also holds for a folder that can be searched, hence the test for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::unexpected(std::string("VS Code CLI is unavailable"));
}

// Takes the raw status from waitpid, which packs exit code and signal together, not a plain exit
// code.
std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status: " + std::to_string(status);
}

void print_progress(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed so that the line shows before the editor's program starts its work, even when stdout
    // is a pipe.
    std::fflush(stdout);
}

std::expected<InstalledVersions, std::string> list_installed(const std::string& launcher, const std::optional<std::string>& profile) {
    // With --show-versions the lines read id@version, the form parse_installed_extensions needs.
    auto listing = vscode_cli(launcher, profile, {"--list-extensions", "--show-versions"});
    if (!listing) return std::unexpected(listing.error());
    return parse_installed_extensions(*listing);
}

std::expected<void, std::string> run_migration(const fs::path& payload, const std::string& launcher, const std::optional<std::string>& profile,
                                               const fs::path& private_folder) {
    // Comes before anything is read or installed, so a run from the wrong account leaves the
    // extensions alone.
    if (auto user = require_interactive_user(); !user) return std::unexpected(user.error());
    if (profile && profile->empty()) return std::unexpected(std::string("VS Code profile name must not be empty"));
    auto bundle = read_migration_payload(payload, private_folder);
    if (!bundle) return std::unexpected(bundle.error());
    auto installed = list_installed(launcher, profile);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& ext : bundle->extensions) {
        // Only a strictly newer installed version is left alone. If the payload has 2.1.0, an
        // installed 2.2.0 is skipped, while 2.0.0 and 2.1.0 are both installed over.
        if (auto it = installed->find(ext.id); it != installed->end() && it->second > ext.version) continue;
        print_progress("Installing " + ext.id + " " + ext.version.text());
        if (auto done = vscode_cli(launcher, profile, {"--install-extension", ext.verified_copy.string(), "--force"}); !done)
            return std::unexpected(done.error());
    }
    // A zero exit code does not show what is now installed, so the check goes by a new listing.
    installed = list_installed(launcher, profile);
    if (!installed) return std::unexpected(installed.error());
    if (auto confirmed = verify_replacement_set(bundle->extensions, *installed); !confirmed) return confirmed;
    for (const char* retired : kRetired) {
        // Absent when it was never installed or an earlier run removed it, so a retry can pick up
        // where that run stopped.
        if (!installed->contains(retired)) continue;
        print_progress(std::string("Replacement set verified; retiring ") + retired);
        if (auto done = vscode_cli(launcher, profile, {"--uninstall-extension", retired}); !done)
            return std::unexpected("could not retire " + std::string(retired) + ": " + done.error());
        // Listed again after each uninstall: the replacements must still be there and the retired
        // id gone before the next one is touched.
        installed = list_installed(launcher, profile);
        if (!installed) return std::unexpected(installed.error());
        if (auto confirmed = verify_replacement_set(bundle->extensions, *installed); !confirmed) return confirmed;
        if (installed->contains(retired)) return std::unexpected("VS Code still lists " + std::string(retired) + " after uninstall");
    }
    print_progress("VS Code extension migration complete. Reload VS Code to activate the split extensions.");
    return {};
}

// Best effort: a file that cannot be opened or written is not reported, and the migration's own
// result stands. Success without a profile gives complete true, defaultProfile true, and null for
// both error and profile.
void write_result(const fs::path& payload, const std::optional<std::string>& profile, const std::expected<void, std::string>& result) {
    std::string out = "{\"complete\":";
    out += result ? "true" : "false";
    out += ",\"defaultProfile\":";
    out += profile ? "false" : "true";
    out += ",\"error\":";
    // Error texts can carry output or paths with invalid UTF-8; the Replace mode keeps such bytes
    // out of the JSON.
    if (result)
        out += "null";
    else
        base::json::append_string(out, result.error(), base::json::InvalidUtf8::Replace);
    out += ",\"profile\":";
    if (profile)
        base::json::append_string(out, *profile, base::json::InvalidUtf8::Replace);
    else
        out += "null";
    out += ",\"reloadRequired\":true}";
    // O_TRUNC replaces the result of an earlier run, so a retry leaves just its own outcome.
    base::UniqueFd fd(::open((payload / "migration-result.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return;
    (void)!::write(fd.get(), out.data(), out.size());
}

}  // namespace

// The caller owns private_folder, which must exist. The verified_copy paths in the returned bundle
// last only as long as that folder.
std::expected<Bundle, std::string> read_migration_payload(const fs::path& payload, const fs::path& private_folder) {
    auto text = read_bounded_file(payload / "extension.json", kBundleLimit);
    if (!text) return std::unexpected(os_error_text(text.error()));
    auto bundle = parse_bundle(*text);
    if (!bundle) return std::unexpected("invalid VS Code bundle metadata: " + bundle.error());
    // The size test must precede the loop below, which indexes extensions by position.
    if (bundle->version != 2 || bundle->replaces != std::vector<std::string>{kRetired[0], kRetired[1]} || bundle->extensions.size() != 3)
        return std::unexpected(std::string("invalid VS Code split bundle"));
    // Each entry is matched by position, so the right three in another order are refused. 64 is
    // the length of a SHA-256 in hex.
    for (std::size_t i = 0; i < kNewSet.size(); ++i) {
        PayloadExtension& ext = bundle->extensions[i];
        if (ext.id != kNewSet[i].id || ext.file != kNewSet[i].file || ext.sha256.size() != 64)
            return std::unexpected(std::string("unexpected extension identity, order, or payload filename"));
        if (auto checked = verify_extension(payload, ext, private_folder); !checked) return std::unexpected(checked.error());
    }
    return bundle;
}

// Keeps only this product's ids. Notices and other extensions are skipped, so an odd version on
// one of those does no harm.
std::expected<InstalledVersions, std::string> parse_installed_extensions(std::string_view listing) {
    InstalledVersions map;
    std::size_t at = 0;
    // With <= a listing that ends in a newline gets one more pass over an empty line, which is
    // skipped. An empty listing gives an empty map.
    while (at <= listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        const std::size_t last_at = line.rfind('@');
        if (last_at == std::string_view::npos) {
            // Skipping a bare product id would make an installed extension look absent, so it is
            // an error.
            if (product_id(line)) return std::unexpected(std::string("VS Code did not include extension versions"));
            continue;
        }
        if (last_at == 0) continue;
        std::string id(line.substr(0, last_at));
        // The map's keys must be lowercase, because the lookups use the lowercase ids of the
        // bundle and kRetired.
        for (char& c : id)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!product_id(id)) continue;
        auto version = vscode::parse_version(line.substr(last_at + 1));
        if (!version) return std::unexpected("invalid installed version for " + id + ": " + version.error());
        // emplace does not replace an existing key, so a second line for the same id is refused
        // instead of one version being picked.
        if (!map.emplace(id, *version).second) return std::unexpected("ambiguous installed versions for " + id);
    }
    return map;
}

// For a bundle version of 2.1.0, an installed 2.1.0 or 2.2.0 passes; 2.0.9 or no entry fails.
std::expected<void, std::string> verify_replacement_set(const std::vector<PayloadExtension>& extensions, const InstalledVersions& installed) {
    for (const auto& ext : extensions) {
        auto it = installed.find(ext.id);
        if (it == installed.end() || it->second < ext.version)
            return std::unexpected("VS Code did not confirm " + ext.id + " " + ext.version.text() + " or newer; migration is incomplete");
    }
    return {};
}

// Runs the program to its end and returns its standard output; standard error is used only in the
// failure text. Arguments go as an array without a shell, so spaces and quotes in a path or
// profile name need no escaping.
std::expected<std::string, std::string> vscode_cli(const std::string& launcher, const std::optional<std::string>& profile,
                                                   const std::vector<std::string>& arguments) {
    auto program = program_path(launcher);
    if (!program) return std::unexpected(program.error());
    std::vector<std::string> argv_text{program->string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    if (profile) {
        argv_text.emplace_back("--profile");
        argv_text.push_back(*profile);
    }
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must not change until the spawn is done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets this environment without VSCODE_DEV. The 11 characters compared include the
    // '=', so a longer name that starts the same is kept.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VSCODE_DEV=", 11) != 0) envp.push_back(*e);
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the child keeps only the copies made by dup2 as its descriptors 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("could not start VS Code CLI: " + os_error_text(errno));
    base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("could not start VS Code CLI: " + os_error_text(errno));
    base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that asks a question reads end of file at once instead of waiting for an answer.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number, so errno is not consulted.
    if (spawned != 0) return std::unexpected("could not start VS Code CLI: " + os_error_text(spawned));
    // The parent's write ends must be closed here. While one stays open, its pipe never reports
    // end of file and the loop below would not finish.
    out_write = base::UniqueFd();
    err_write = base::UniqueFd();
    // Both pipes drained while the program runs, so that a full one cannot
    // stall it; what it prints past the bound is read and dropped.
    std::string captured[2];
    bool too_much = false;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    int open_pipes = 2;
    char buffer[65536];
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report only POLLHUP, so any event leads to a read, which gives the
            // remaining data or 0 at the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll passes over negative descriptors, which takes a finished pipe out of the
                // set; the UniqueFd still closes the real one.
                fds[i].fd = -1;
                --open_pipes;
                continue;
            }
            // A chunk that would pass the bound is dropped whole, yet a smaller one after it may
            // still fit. The captured text can therefore have gaps, and too_much makes a
            // successful run fail below.
            if (captured[i].size() + static_cast<std::size_t>(n) > kOutputLimit)
                too_much = true;
            else
                captured[i].append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the size and UTF-8 checks, so a failed run is reported with its status and
    // whatever it printed, invalid bytes replaced.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("VS Code CLI failed (" + status_text(status) + "): " + base::json::to_valid_utf8(captured[0]) +
                               base::json::to_valid_utf8(captured[1]));
    if (too_much) return std::unexpected("invalid VS Code CLI output: more than " + std::to_string(kOutputLimit) + " bytes");
    // Output that is to be parsed must be valid as it stands; nothing is replaced here.
    if (!base::json::is_valid_utf8(captured[0])) return std::unexpected(std::string("invalid VS Code CLI output: stream did not contain valid UTF-8"));
    return captured[0];
}

std::expected<void, std::string> migrate_vscode_extensions(const fs::path& payload, const std::string& launcher,
                                                           const std::optional<std::string>& profile) {
    // mkdtemp writes the final name into this string and makes the folder with mode 0700, so the
    // string is the folder's path from then on.
    std::string folder_template = (fs::temp_directory_path() / "quovanta-vsix-XXXXXX").string();
    std::expected<void, std::string> result;
    if (!::mkdtemp(folder_template.data()))
        result = std::unexpected("could not create a private folder: " + os_error_text(errno));
    else
        result = run_migration(payload, launcher, profile, folder_template);
    // The copies serve only the installs, so the folder goes after success and failure alike. An
    // error in removing it does not change the result.
    if (!folder_template.ends_with("XXXXXX")) {
        std::error_code ignored;
        fs::remove_all(folder_template, ignored);
    }
    if (!result) {
        std::fprintf(stderr,
                     "%s\nMigration incomplete. Payloads retained at %s. Retry from the intended user's account with Quovanta's "
                     "--migrate-vscode-extensions command; use --profile NAME for another profile. Reload VS Code after a successful "
                     "retry.\n",
                     result.error().c_str(), payload.c_str());
    }
    // Written for both outcomes, including a temporary folder that could not be made.
    write_result(payload, profile, result);
    return result;
}

}  // namespace quovanta::installer
