/*
 * Turns JSON configuration text into a Config and checks the rules that need the finished result.
 * load_config reads a file and hands its text and folder to parse_config, which fills the Config
 * through an ObjectReader and gives nested lists to one parser per kind of element. An absent
 * optional key leaves the default of the struct in place. Errors travel up as text in
 * std::expected, and the first one returned ends the parse. Neither load_config nor parse_config
 * calls validate, so a caller has to run it afterwards, once no more values will change.
 */
#include "host-sim/src/config/config.hpp"

#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hostsim::config {
namespace json = boost::json;

namespace {

// Changes only ASCII a to z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool valid_system_name(std::string_view name) {
    if (name.empty() || name.size() > 10) return false;
    // The cast matters: std::isupper is undefined for negative values, and a plain char can be
    // negative for a byte outside ASCII.
    auto first = static_cast<unsigned char>(name[0]);
    if (!(std::isupper(first) || first == '#' || first == '$' || first == '@')) return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isupper(c) || std::isdigit(c) || c == '#' || c == '$' || c == '@' || c == '_' || c == '.';
    });
}

// The whole content of a file of at most `cap` bytes; nothing when it cannot
// be read, `too_long` set when it is longer (only cap + 1 bytes are read).
std::optional<std::string> read_capped(const std::string& path, std::size_t cap, bool& too_long) {
    // Reset first, so that a caller can tell the two empty results apart: flag set means too long,
    // flag clear means the file could not be opened or read. Callers therefore test the flag
    // before the result.
    too_long = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Read in blocks rather than into one buffer of the cap's size: a
    // configuration of a few hundred bytes then costs no 4 MiB buffer to
    // clear and fault in at every start (host-sim starts once per test).
    std::string text;
    char block[16 * 1024];
    // A text of exactly cap bytes still gets one more read. With a cap of 4194304, 256 full blocks
    // reach the cap and want becomes 4194304 + 1 - 4194304 = 1: if that byte arrives the file is
    // too long, if not it just fits.
    while (text.size() <= cap) {
        const std::size_t want = std::min(sizeof block, cap + 1 - text.size());
        in.read(block, static_cast<std::streamsize>(want));
        // Reaching the end of the file sets eofbit and failbit but not badbit, so a short last
        // block is kept and only a real read error ends here.
        if (in.bad()) return std::nullopt;
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::size_t>(in.gcount()) < want) break;
    }
    if (text.size() > cap) {
        too_long = true;
        return std::nullopt;
    }
    return text;
}

// Joins a relative path to base_dir; "data/a.txt" under "/etc/sim" gives "/etc/sim/data/a.txt".
// The name ":memory:" is SQLite's in-memory database and not a file, so it must not get a folder
// in front. Without a base_dir the path stays relative to the working directory.
std::string resolve_path(const std::string& path, std::string_view base_dir) {
    if (path == ":memory:" || base_dir.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (std::filesystem::path(base_dir) / path).string();
}

// Parses the array under key by calling element with the value and its path, such as
// config.users[2], so that nested errors name the exact place. An absent key gives an empty
// vector; the first failing element discards those already parsed.
template <class T>
std::expected<std::vector<T>, std::string> read_array(ObjectReader& r, std::string_view key, auto&& element) {
    std::vector<T> out;
    auto* a = r.array(key);
    // Has to come before the null test, since array returns null both for an absent key and for a
    // value of the wrong type. It also brings out an error that an earlier read left in the
    // reader.
    if (!r.ok()) return std::unexpected(r.error());
    if (!a) return out;
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto e = element((*a)[i], fmt::format("{}.{}[{}]", r.path(), key, i));
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Reads a name and returns it upper-cased. An absent optional name comes back as an empty string,
// which cannot be confused with a given one: a key present with an empty value fails the name
// check.
std::expected<std::string, std::string> system_name(ObjectReader& r, std::string_view key, bool required) {
    auto s = r.string(key);
    if (!s) {
        // The reader's own error goes first; otherwise a name of the wrong JSON type would be
        // reported as missing.
        if (!r.ok()) return std::unexpected(r.error());
        if (required) return std::unexpected(fmt::format("{}.{} is required", r.path(), key));
        return std::string();
    }
    auto name = upper(*s);
    if (!valid_system_name(name)) {
        // Quotes the text as the user wrote it, not the upper-cased copy, so that it can be found
        // in the file.
        return std::unexpected(fmt::format("{}.{} \"{}\" is not a valid system name", r.path(), key, *s));
    }
    return name;
}

// Reads an object that maps server names to port numbers; an absent key gives an empty map. The
// names are taken as they are, without a check against known servers.
std::expected<std::map<std::string, std::uint16_t>, std::string> read_ports(ObjectReader& r, std::string_view key) {
    std::map<std::string, std::uint16_t> out;
    auto* o = r.object(key);
    if (!r.ok()) return std::unexpected(r.error());
    if (!o) return out;
    for (const auto& kv : *o) {
        const auto& v = kv.value();
        // The range is tested on the 64-bit value before the cast, because a cast to 16 bits would
        // turn 65536 into 0, which is itself an accepted port. A number written with a fraction,
        // such as 8476.0, is not an int64 and is refused too.
        if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > 65535) {
            return std::unexpected(
                fmt::format("{}.{}.{} must be a port from 0 to 65535", r.path(), key, std::string_view(kv.key())));
        }
        out[std::string(kv.key())] = static_cast<std::uint16_t>(v.get_int64());
    }
    return out;
}

// Builds a member whose lines come from "lines", from "sourceFile", or from both: the lines of the
// file are appended after the inline ones.
std::expected<Member, std::string> parse_member(const json::value& v, const std::string& path,
                                                std::string_view base_dir) {
    ObjectReader r(v, path);
    Member m;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    m.name = *name;
    // A value of the wrong type also falls back to the empty default here. The reader remembers
    // the error, and finish reports it at the end; the other value_or reads in these parsers rely
    // on the same.
    m.type = upper(r.string("type").value_or(""));
    m.text = r.string("text").value_or("");
    if (auto lines = r.strings("lines")) m.lines = *lines;
    if (auto file = r.string("sourceFile")) {
        bool too_long = false;
        // The file is read while the configuration is being parsed, so a missing or oversized
        // source file fails the whole configuration at once.
        auto text = read_capped(resolve_path(*file, base_dir), kMaxSourceFileBytes, too_long);
        if (too_long) {
            return std::unexpected(
                fmt::format("{}.sourceFile \"{}\" is longer than {} bytes", path, *file, kMaxSourceFileBytes));
        }
        if (!text) return std::unexpected(fmt::format("{}.sourceFile \"{}\" cannot be read", path, *file));
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) {
            // The file is opened in binary mode, so CRLF endings keep their carriage return until
            // it is dropped here. "A\r\nB\r\n" gives the two lines A and B; the final line break
            // adds no empty third line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m.lines.push_back(line);
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return m;
}

// Parses a physical file with its members. base_dir is only passed through, for the sourceFile
// paths of the members.
std::expected<SourceFile, std::string> parse_file(const json::value& v, const std::string& path,
                                                  std::string_view base_dir) {
    ObjectReader r(v, path);
    SourceFile f;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    f.name = *name;
    // An out-of-range value yields nothing, so the default stays in the field while the reader
    // holds the error.
    if (auto n = r.integer("recordLength", 13, 32766)) f.record_length = static_cast<int>(*n);
    if (auto n = r.integer("ccsid", 1, 65535)) f.ccsid = static_cast<std::uint32_t>(*n);
    f.text = r.string("text").value_or("");
    f.attribute = upper(r.string("attribute").value_or("PF"));
    auto members = read_array<Member>(
        r, "members", [&](const json::value& e, const std::string& p) { return parse_member(e, p, base_dir); });
    if (!members) return std::unexpected(members.error());
    f.members = std::move(*members);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Runs after finish on purpose. A ccsid of 70000 is out of range and leaves the default 37 in
    // the field, so this test alone would not notice it; finish has already returned the range
    // error by then.
    if (!wire::ccsid_supported(f.ccsid))
        return std::unexpected(fmt::format("{}.ccsid {} is not supported", path, f.ccsid));
    if (f.attribute != "PF" && f.attribute != "PF-SRC")
        return std::unexpected(fmt::format("{}.attribute must be PF or PF-SRC", path));
    return f;
}

// Parses a logical file. Whether the file it is based on exists is not looked up here.
std::expected<LogicalFile, std::string> parse_logical_file(const json::value& v, const std::string& path) {
    ObjectReader r(v, path);
    LogicalFile f;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    f.name = *name;
    auto based_on = r.string("basedOn");
    if (!based_on) return std::unexpected(r.ok() ? fmt::format("{}.basedOn is required", path) : r.error());
    // Only upper-cased, without the system name check, which would refuse the slash in the
    // LIB/FILE form.
    f.based_on = upper(*based_on);
    f.text = r.string("text").value_or("");
    if (auto members = r.strings("members")) {
        for (const auto& m : *members) {
            // The check and the stored value both use the upper-cased name, while the message
            // shows the name as given.
            if (!valid_system_name(upper(m)))
                return std::unexpected(fmt::format("{}.members has an invalid name \"{}\"", path, m));
            f.members.push_back(upper(m));
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return f;
}

// Parses a data area; without a type it becomes *CHAR. The bounds on length and decimals are the
// same for the three types.
std::expected<DataArea, std::string> parse_data_area(const json::value& v, const std::string& path) {
    ObjectReader r(v, path);
    DataArea a;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    a.name = *name;
    a.type = upper(r.string("type").value_or("*CHAR"));
    if (auto n = r.integer("length", 1, 2000)) a.length = static_cast<int>(*n);
    if (auto n = r.integer("decimals", 0, 24)) a.decimals = static_cast<int>(*n);
    a.value = r.string("value").value_or("");
    a.text = r.string("text").value_or("");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Compared after upper-casing, so "*dec" is accepted, but the asterisk has to be there.
    if (a.type != "*CHAR" && a.type != "*DEC" && a.type != "*LGL") {
        return std::unexpected(fmt::format("{}.type must be *CHAR, *DEC or *LGL", path));
    }
    return a;
}

// Parses an object known by its description. Unlike the type of a data area, the type here has no
// default and must be given.
std::expected<Object, std::string> parse_object(const json::value& v, const std::string& path) {
    ObjectReader r(v, path);
    Object o;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    o.name = *name;
    auto type = r.string("type");
    if (!type) return std::unexpected(r.ok() ? fmt::format("{}.type is required", path) : r.error());
    o.type = upper(*type);
    o.attribute = upper(r.string("attribute").value_or(""));
    o.text = r.string("text").value_or("");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Any name after the asterisk is accepted: "*pgm" becomes *PGM, while "PGM" and a lone "*" are
    // refused. Libraries and files have their own lists in the configuration, with contents that
    // this description could not hold.
    if (o.type.size() < 2 || o.type[0] != '*' || o.type == "*LIB" || o.type == "*FILE") {
        return std::unexpected(fmt::format("{}.type must be an object type other than *LIB and *FILE", path));
    }
    return o;
}

// Parses a library and its four lists in a fixed order, so with errors in several lists the one in
// sourceFiles is reported first. Each list may be absent and is then empty.
std::expected<Library, std::string> parse_library(const json::value& v, const std::string& path,
                                                  std::string_view base_dir) {
    ObjectReader r(v, path);
    Library l;
    auto name = system_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    l.name = *name;
    l.text = r.string("text").value_or("");
    auto files = read_array<SourceFile>(
        r, "sourceFiles", [&](const json::value& e, const std::string& p) { return parse_file(e, p, base_dir); });
    if (!files) return std::unexpected(files.error());
    l.files = std::move(*files);
    auto logical = read_array<LogicalFile>(
        r, "logicalFiles", [&](const json::value& e, const std::string& p) { return parse_logical_file(e, p); });
    if (!logical) return std::unexpected(logical.error());
    l.logical_files = std::move(*logical);
    auto areas = read_array<DataArea>(
        r, "dataAreas", [&](const json::value& e, const std::string& p) { return parse_data_area(e, p); });
    if (!areas) return std::unexpected(areas.error());
    l.data_areas = std::move(*areas);
    auto objects = read_array<Object>(r, "objects",
                                      [&](const json::value& e, const std::string& p) { return parse_object(e, p); });
    if (!objects) return std::unexpected(objects.error());
    l.objects = std::move(*objects);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return l;
}

// Parses a user profile. Name and password are required, whatever the status; the name is
// upper-cased, the password is kept exactly as written.
std::expected<User, std::string> parse_user(const json::value& v, const std::string& path) {
    ObjectReader r(v, path);
    User u;
    auto name = r.string("name");
    if (!name) return std::unexpected(r.ok() ? fmt::format("{}.name is required", path) : r.error());
    u.name = upper(*name);
    auto password = r.string("password");
    if (!password) return std::unexpected(r.ok() ? fmt::format("{}.password is required", path) : r.error());
    u.password = *password;
    // The status words are compared with their case, so "Enabled" is refused. An unknown word is
    // recorded with fail and parsing goes on; the error comes out at the next check of the reader,
    // at the latest in finish.
    if (auto s = r.string("status")) {
        if (*s == "enabled") u.status = UserStatus::Enabled;
        else if (*s == "revoked") u.status = UserStatus::Revoked;
        else if (*s == "expired") u.status = UserStatus::Expired;
        else if (*s == "passwordNone") u.status = UserStatus::PasswordNone;
        else r.fail(fmt::format("{}.status must be enabled, revoked, expired or passwordNone", path));
    }
    if (auto n = r.integer("maxSignOnAttempts", 0, 25)) u.max_sign_on_attempts = static_cast<int>(*n);
    if (auto n = r.integer("jobCcsid", 1, 65535)) u.job_ccsid = static_cast<std::uint32_t>(*n);
    // When the key is absent this gives the empty string, which stands for no current library.
    auto cur = system_name(r, "currentLibrary", false);
    if (!cur) return std::unexpected(cur.error());
    u.current_library = *cur;
    if (auto libl = r.strings("libraryList")) {
        for (auto& l : *libl) {
            auto n = upper(l);
            if (!valid_system_name(n))
                return std::unexpected(fmt::format("{}.libraryList has an invalid name \"{}\"", path, l));
            u.library_list.push_back(n);
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Differs from valid_system_name: a digit or underscore may come first, and a dot is refused.
    // A profile named 1USER passes here but would not pass as a library name.
    if (u.name.empty() || u.name.size() > 10 || !std::all_of(u.name.begin(), u.name.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
                   c == '#' || c == '$' || c == '@' || c == '_';
        })) {
        return std::unexpected(fmt::format("{}.name \"{}\" is not a valid user profile name", path, *name));
    }
    return u;
}

}  // namespace

// Compares exactly, and parsed names are stored in upper case, so the caller must pass an
// upper-cased name. Returns null when there is no such user. The pointer leads into the users
// vector and is no longer valid once that vector is reallocated or destroyed.
const User* Config::find_user(std::string_view name) const {
    for (const auto& u : users) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// Relative paths in the text are resolved against base_dir. The size limit is applied here as well
// as in load_config, because text can also come straight from a caller.
std::expected<Config, std::string> parse_config(std::string_view json_text, std::string_view base_dir) {
    auto doc = parse_strict(json_text, kMaxConfigBytes);
    if (!doc) return std::unexpected("configuration: " + doc.error());
    Config c;
    // The reader keeps a pointer into doc instead of a copy, so doc has to stay alive and
    // unchanged until the last read.
    ObjectReader r(*doc, "config");
    if (auto s = r.string("listenAddress")) c.listen_address = *s;
    if (auto s = r.string("systemName")) c.system_name = upper(*s);
    if (auto s = r.string("serialNumber")) c.serial_number = upper(*s);
    // The upper bound is the largest 32-bit unsigned value, so the cast cannot lose anything. The
    // other bounds in this function likewise fit the fields they are cast to.
    if (auto n = r.integer("partitionId", 0, 4294967295LL)) c.partition_id = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("passwordLevel", 0, 3)) c.password_level = static_cast<int>(*n);
    if (auto n = r.integer("jobCcsid", 1, 65535)) c.job_ccsid = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("signonDatastreamLevel", 0, 65535))
        c.signon_datastream_level = static_cast<std::uint16_t>(*n);
    if (auto n = r.integer("commandDatastreamLevel", 0, 65535))
        c.command_datastream_level = static_cast<std::uint16_t>(*n);
    if (auto n = r.integer("fileDatastreamLevel", 0, 65535)) c.file_datastream_level = static_cast<std::uint16_t>(*n);
    if (auto n = r.integer("fileBlockSize", 0, 16 * 1024 * 1024 - 64))
        c.file_block_size = static_cast<std::uint32_t>(*n);
    // This is the first point where an error from the plain values above can end the parse, as
    // read_ports returns whatever error the reader already holds.
    auto ports = read_ports(r, "ports");
    if (!ports) return std::unexpected(ports.error());
    c.ports = *ports;
    auto tls_ports = read_ports(r, "tlsPorts");
    if (!tls_ports) return std::unexpected(tls_ports.error());
    c.tls_ports = *tls_ports;
    if (auto n = r.integer("controlPort", 0, 65535)) c.control_port = static_cast<std::uint16_t>(*n);
    if (auto n = r.integer("signOnTimeoutMs", 1, 3600000)) c.sign_on_timeout_ms = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("idleTimeoutMs", 0, 86400000)) c.idle_timeout_ms = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("maxConnections", 1, 65536)) c.max_connections = static_cast<std::uint32_t>(*n);
    if (auto b = r.boolean("manualClock")) c.manual_clock = *b;
    // A nested object gets its own reader and its own finish, so unknown keys inside it are
    // refused with the path config.tls. A "tls" that is null counts as present and fails as not
    // being an object.
    if (const auto* tls = r.value("tls")) {
        ObjectReader t(*tls, "config.tls");
        if (auto s = t.string("certificate")) c.tls_certificate = resolve_path(*s, base_dir);
        if (auto s = t.string("privateKey")) c.tls_private_key = resolve_path(*s, base_dir);
        if (auto done = t.finish(); !done) return std::unexpected(done.error());
    }
    if (auto s = r.string("database")) c.database = resolve_path(*s, base_dir);
    if (auto s = r.string("ifsRoot")) c.ifs_root = resolve_path(*s, base_dir);
    // The 1 is widened to 64 bits before the shift, since shifting a 32-bit int by 40 would be
    // undefined. The limit is 2 to the power 40 bytes, or 1 TiB.
    if (auto n = r.integer("statementMemoryBytes", 65536, std::int64_t{1} << 40)) c.statement_memory_bytes = *n;
    if (auto n = r.integer("valueBytes", 1024, 1'000'000'000)) c.value_bytes = *n;
    if (auto n = r.integer("lockWaitMilliseconds", 0, 3'600'000)) c.lock_wait_milliseconds = *n;
    if (auto s = r.string("rle")) c.rle = *s;
    // A given list replaces the default libraries instead of adding to them; an empty array leaves
    // no system libraries.
    if (auto l = r.strings("systemLibraryList")) c.system_library_list = *l;
    if (auto s = r.string("logLevel")) c.log_level = *s;
    if (const auto* db = r.value("databaseServer")) {
        ObjectReader d(*db, "config.databaseServer");
        auto& ds = c.database_server;
        if (auto s = d.string("release")) ds.release = *s;
        if (auto n = d.integer("functionalLevel", 0, 9999)) ds.functional_level = static_cast<int>(*n);
        if (auto n = d.integer("ccsid", 1, 65535)) ds.ccsid = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("naming", 0, 65535)) ds.naming = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("commitment", 0, 65535)) ds.commitment = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("dateFormat", 0, 65535)) ds.date_format = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("dateSeparator", 0, 65535)) ds.date_separator = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("timeFormat", 0, 65535)) ds.time_format = static_cast<std::uint16_t>(*n);
        if (auto n = d.integer("timeSeparator", 0, 65535)) ds.time_separator = static_cast<std::uint16_t>(*n);
        if (auto s = d.string("descriptorForm")) ds.descriptor_form = *s;
        if (auto n = d.integer("lobInlineLimit", 4, 65000)) ds.lob_inline_limit = static_cast<std::uint32_t>(*n);
        if (auto done = d.finish(); !done) return std::unexpected(done.error());
    }
    // parse_user fits the element signature directly; the libraries below need a lambda to carry
    // base_dir along.
    auto users = read_array<User>(r, "users", parse_user);
    if (!users) return std::unexpected(users.error());
    c.users = std::move(*users);
    auto libs = read_array<Library>(
        r, "libraries", [&](const json::value& e, const std::string& p) { return parse_library(e, p, base_dir); });
    if (!libs) return std::unexpected(libs.error());
    c.libraries = std::move(*libs);
    auto faults = read_array<faults::Fault>(r, "faults", faults::parse_fault);
    if (!faults) return std::unexpected(faults.error());
    c.faults = std::move(*faults);
    // Copied as raw JSON without looking inside. Asking through value also marks the key as seen,
    // without which finish would refuse it as unknown.
    if (const auto* programs = r.value("programs")) c.programs = *programs;
    if (const auto* jobs = r.value("debugJobs")) c.debug_jobs = *jobs;
    // Must stay the last use of the reader: a key that is read only after this call would be
    // reported as unknown.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return c;
}

std::expected<Config, std::string> load_config(const std::string& path) {
    bool too_long = false;
    auto text = read_capped(path, kMaxConfigBytes, too_long);
    if (too_long) {
        return std::unexpected(fmt::format("configuration file \"{}\" is longer than {} bytes", path, kMaxConfigBytes));
    }
    if (!text) return std::unexpected(fmt::format("configuration file \"{}\" cannot be read", path));
    // The paths inside the file are relative to its own folder: for "/etc/sim/host.json" the base
    // is "/etc/sim". For a bare "host.json" it is empty, and resolve_path then leaves relative
    // paths as they are.
    auto base = std::filesystem::path(path).parent_path().string();
    return parse_config(*text, base);
}

// Returns the first broken rule and changes nothing in the configuration.
std::expected<void, std::string> validate(const Config& c) {
    // parse_config already enforces this range for JSON input; the test here covers a value set in
    // the Config by other means.
    if (c.password_level < 0 || c.password_level > 3) return std::unexpected("passwordLevel must be between 0 and 3");
    if (!wire::ccsid_supported(c.job_ccsid))
        return std::unexpected(fmt::format("jobCcsid {} is not supported", c.job_ccsid));
    for (const auto& u : c.users) {
        // A user without a jobCcsid of their own is skipped; the optional must be tested before it
        // is read.
        if (u.job_ccsid && !wire::ccsid_supported(*u.job_ccsid)) {
            return std::unexpected(fmt::format("user {} has an unsupported jobCcsid {}", u.name, *u.job_ccsid));
        }
    }
    // Compares each pair once: 4 users take 3 + 2 + 1 = 6 comparisons. Parsed names are already
    // upper-cased, so "bob" and "BOB" in the file count as the same user. find_user returns the
    // first match and would hide the second.
    for (std::size_t i = 0; i < c.users.size(); ++i) {
        for (std::size_t j = i + 1; j < c.users.size(); ++j) {
            if (c.users[i].name == c.users[j].name)
                return std::unexpected(fmt::format("user {} is defined twice", c.users[i].name));
        }
    }
    // True when exactly one of the two is set. Both absent is valid and means no TLS identity.
    if (c.tls_certificate.has_value() != c.tls_private_key.has_value()) {
        return std::unexpected("tls needs both certificate and privateKey");
    }
    // The empty test is needed because find_first_not_of finds nothing in an empty string and
    // would let it pass. Lower-case letters are refused here; parse_config upper-cases the number
    // beforehand.
    if (c.serial_number.empty() || c.serial_number.size() > 10 ||
        c.serial_number.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos)
        return std::unexpected("serialNumber must be 1 to 10 letters, digits or hyphens");
    const auto& ds = c.database_server;
    // Only the length is checked, not the pattern of letters and digits.
    if (ds.release.size() != 6) return std::unexpected("databaseServer.release must be 6 characters (V7R5M0)");
    if (!wire::ccsid_supported(ds.ccsid))
        return std::unexpected(fmt::format("databaseServer.ccsid {} is not supported", ds.ccsid));
    if (ds.descriptor_form != "auto" && ds.descriptor_form != "original" && ds.descriptor_form != "extended" &&
        ds.descriptor_form != "superExtended") {
        return std::unexpected("databaseServer.descriptorForm must be auto, original, extended or superExtended");
    }
    // The words are matched exactly, including case, as they are for descriptorForm above.
    if (c.rle != "auto" && c.rle != "always" && c.rle != "never") {
        return std::unexpected("rle must be auto, always or never");
    }
    // The name is upper-cased just for the test, so "qsys" is accepted; the list itself is const
    // here and keeps its spelling.
    for (const auto& l : c.system_library_list) {
        if (!valid_system_name(upper(l)))
            return std::unexpected(fmt::format("systemLibraryList has an invalid name \"{}\"", l));
    }
    return {};
}

}  // namespace hostsim::config
