#pragma once
// The host's start configuration: users, password level, job CCSID,
// datastream levels, ports, TLS identity, state locations, initial QSYS
// content and faults. Read from a JSON file with a strict reader; command-line
// options override single keys.

#include "host-sim/src/faults/faults.hpp"

#include <cstdint>
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::config {

inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;
// Largest file a member's `sourceFile` may name.
inline constexpr std::size_t kMaxSourceFileBytes = 16 * 1024 * 1024;

// How a user profile answers a sign-on.
enum class UserStatus { Enabled, Revoked, Expired, PasswordNone };

struct User {
    std::string name;  // upper-cased profile name
    std::string password;
    UserStatus status = UserStatus::Enabled;
    // Invalid sign-on attempts allowed before the profile is revoked (0 = no limit).
    int max_sign_on_attempts = 0;
    std::optional<std::uint32_t> job_ccsid;
    std::string current_library;            // empty = none
    std::vector<std::string> library_list;  // user part of the library list
};

struct Member {
    std::string name;
    std::string type;
    std::string text;
    std::vector<std::string> lines;  // UTF-8 source lines
};

struct SourceFile {
    std::string name;
    int record_length = 92;
    std::uint32_t ccsid = 37;
    std::string text;
    std::vector<Member> members;
    // The extended attribute the object lists show: "PF" (default) or "PF-SRC".
    std::string attribute = "PF";
};

// A logical file over a physical file of the same library (or LIB/FILE).
struct LogicalFile {
    std::string name;
    std::string based_on;
    std::string text;
    std::vector<std::string> members;
};

struct DataArea {
    std::string name;
    std::string type = "*CHAR";  // *CHAR, *DEC, *LGL
    int length = 32;
    int decimals = 0;
    std::string value;
    std::string text;
};

// Any other object (*PGM, *CMD, *MODULE, ...) known by its description only.
struct Object {
    std::string name;
    std::string type;
    std::string attribute;
    std::string text;
};

struct Library {
    std::string name;
    std::string text;
    std::vector<SourceFile> files;
    std::vector<LogicalFile> logical_files = {};
    std::vector<DataArea> data_areas = {};
    std::vector<Object> objects = {};
};

// The database server's attributes (what its attribute reply reports) and
// how it describes results.
struct DatabaseServer {
    std::string release = "V7R5M0";
    int functional_level = 16;  // four digits after the release in the attribute reply
    std::uint16_t ccsid = 37;   // CCSID of the server's texts (37, 1208, ...)
    // Naming and commitment level the server establishes; absent = as the client asks.
    std::optional<std::uint16_t> naming;
    std::optional<std::uint16_t> commitment;
    std::uint16_t date_format = 5;  // ISO
    std::uint16_t date_separator = 1;
    std::uint16_t time_format = 2;  // ISO
    std::uint16_t time_separator = 1;
    // auto (SuperExtended when the client asks for the extended profile, else
    // Extended), original, extended or superExtended.
    std::string descriptor_form = "auto";
    std::uint32_t lob_inline_limit = 32740;  // larger LOB columns travel as locators
};

struct Config {
    std::string listen_address = "127.0.0.1";
    std::string system_name = "ZIDSIM";
    // The machine's serial number and this partition's number
    // (QSYS2.SYSTEM_STATUS_INFO; saves record the serial).
    std::string serial_number = "HOSTSIM01";
    std::uint32_t partition_id = 1;
    int password_level = 2;
    std::uint32_t job_ccsid = 37;
    std::uint16_t signon_datastream_level = 10;
    std::uint16_t command_datastream_level = 10;
    std::uint16_t file_datastream_level = 16;        // file server: 8+ large sizes in listings, 16+ 64-bit offsets
    std::uint32_t file_block_size = 65536;           // file server: largest data block of one write request
    std::map<std::string, std::uint16_t> ports;      // server name -> port (0 = any free)
    std::map<std::string, std::uint16_t> tls_ports;  // TLS twins, started when tls is set
    std::uint16_t control_port = 0;
    // Time from accept to a signed-on connection or a started server; a
    // connection still without one then is closed.
    std::uint32_t sign_on_timeout_ms = 5000;
    // Time a signed-on connection may wait for its next request before it is
    // closed; 0: no limit (the host's servers keep a job for as long as its
    // connection lasts).
    std::uint32_t idle_timeout_ms = 0;
    // Connections served at once (fewer when the open-file limit allows fewer);
    // one more is closed as soon as it is accepted.
    std::uint32_t max_connections = 256;
    // Time limits run on a clock moved only by the control request
    // advanceClock (for tests).
    bool manual_clock = false;
    std::optional<std::string> tls_certificate;  // PEM chain file
    std::optional<std::string> tls_private_key;  // PEM key file
    std::string database = ":memory:";           // SQLite file of the QSYS state
    // Bounds of one SQL statement of a user (database server and RUNSQL):
    // the memory it may take, its largest value, and how long it waits for
    // another job's write.
    std::int64_t statement_memory_bytes = std::int64_t{256} * 1024 * 1024;
    std::int64_t value_bytes = std::int64_t{64} * 1024 * 1024;
    std::int64_t lock_wait_milliseconds = 10000;
    std::optional<std::string> ifs_root;         // directory served as the IFS root
    std::string rle = "auto";                    // output parameter compression: auto, always, never
    std::vector<std::string> system_library_list = {"QSYS", "QSYS2", "QHLPSYS", "QUSRSYS"};
    std::vector<User> users;
    std::vector<Library> libraries;
    std::vector<faults::Fault> faults;
    DatabaseServer database_server;
    // The debugger's program model and the jobs that run before a debugger
    // comes (null when absent); the debug server reads them at start.
    boost::json::value programs;
    boost::json::value debug_jobs;
    std::string log_level = "info";

    const User* find_user(std::string_view name) const;
};

// Reads a configuration from JSON text (strict: unknown keys refused).
std::expected<Config, std::string> parse_config(std::string_view json_text, std::string_view base_dir = {});
std::expected<Config, std::string> load_config(const std::string& path);

// Checks cross-field rules once all sources are merged.
std::expected<void, std::string> validate(const Config& config);

}  // namespace hostsim::config
