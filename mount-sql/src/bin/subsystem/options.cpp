/*
 * Turns the process arguments into `Options` in two passes: `augment_args` first adds the
 * environment fallbacks as if they had been typed, then `options_from_matches` reads the combined
 * list from left to right. Both passes and the help text work from the `kOptions` table. The first
 * help flag, version flag or error met ends the parse with an `EarlyExit`, so nothing after it is
 * looked at.
 */
#include "mount-sql/src/bin/subsystem/options.hpp"

#include <cstdlib>
#include <string_view>

namespace mount_sql::bin::subsystem {

namespace {

constexpr std::string_view kCommand = "quovanta-mount-mcp";
// The program the help and usage texts name (the command's name is its
// version line's).
constexpr std::string_view kProgram = "plovern";
constexpr std::string_view kVersion = "0.1.2";
constexpr std::string_view kAbout = "Quovanta Mount SQL broker subsystem";

struct OptionSpec {
    std::string_view flag;
    std::string_view value_name;
    std::string_view env;
    std::string_view help;
};

// The order matters: `options_from_matches` takes entry 0 as the runtime directory and stores a
// value for any other entry as the mount directory.
constexpr OptionSpec kOptions[] = {
    {"--runtime-dir", "RUNTIME_DIR", "QUOVANTA_MOUNT_SQL_RUNTIME_DIR",
     "Protected directory shared with the desktop broker. Never starts a broker"},
    {"--mount-directory", "MOUNT_DIRECTORY", "QUOVANTA_MOUNT_SQL_DISCOVERY_DIR",
     "Override Unix Mount SQL discovery directory for a supported host/test cohort"},
};

std::string help_text() {
    std::string out(kAbout);
    out += "\n\nUsage: " + std::string(kProgram) + " [OPTIONS]\n\nOptions:\n";
    for (const auto& o : kOptions) {
        out += "      " + std::string(o.flag) + " <" + std::string(o.value_name) + ">\n          " + std::string(o.help) +
               " [env: " + std::string(o.env) + "=]\n";
    }
    out += "  -h, --help\n          Print help\n  -V, --version\n          Print version\n";
    return out;
}

EarlyExit usage_error(const std::string& message) {
    return EarlyExit{2, "error: " + message + "\n\nUsage: " + std::string(kProgram) +
                            " [OPTIONS]\n\nFor more information, try '--help'.\n"};
}

}  // namespace

std::vector<std::string> augment_args(std::span<const char* const> args) {
    std::vector<std::string> out(args.begin(), args.end());
    for (const auto& o : kOptions) {
        bool given = false;
        for (const auto& a : out) {
            const std::string_view arg(a);
            // Both spellings count as given, `--runtime-dir /a` and `--runtime-dir=/a`. The test
            // for '=' right after the flag keeps a longer name such as `--runtime-dirs` from
            // matching.
            if (arg == o.flag || (arg.starts_with(o.flag) && arg.size() > o.flag.size() && arg[o.flag.size()] == '='))
                given = true;
        }
        const char* env = std::getenv(std::string(o.env).c_str());
        // An empty variable counts as unset. The fallback must stay out when the flag was given,
        // because the parser would refuse the second occurrence as a repeated argument.
        if (!given && env != nullptr && *env != '\0') {
            out.emplace_back(o.flag);
            out.emplace_back(env);
        }
    }
    return out;
}

std::variant<Options, EarlyExit> options_from_matches(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg(args[i]);
        if (arg == "--help" || arg == "-h") return EarlyExit{0, help_text()};
        if (arg == "--version" || arg == "-V") return EarlyExit{0, std::string(kCommand) + " " + std::string(kVersion) + "\n"};
        const OptionSpec* spec = nullptr;
        std::optional<std::string> value;
        for (const auto& o : kOptions) {
            if (arg == o.flag) {
                spec = &o;
            } else if (arg.starts_with(o.flag) && arg.size() > o.flag.size() && arg[o.flag.size()] == '=') {
                spec = &o;
                // For `--runtime-dir=/a` this keeps `/a`. `--runtime-dir=` yields an empty string,
                // which still counts as a supplied value.
                value = std::string(arg.substr(o.flag.size() + 1));
            }
        }
        if (spec == nullptr) {
            if (arg.starts_with("-")) return usage_error("unexpected argument '" + std::string(arg) + "' found");
            return usage_error("unexpected argument '" + std::string(arg) + "' found");
        }
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error("a value is required for '" + std::string(spec->flag) + " <" +
                                   std::string(spec->value_name) + ">' but none was supplied");
            // The increment consumes the value, so the loop goes on with the argument after it.
            value = args[++i];
        }
        auto& slot = spec->flag == kOptions[0].flag ? options.runtime_dir : options.mount_directory;
        // A filled slot means the option came before, in either spelling; the first value does not
        // silently give way to the second.
        if (slot) {
            return usage_error("the argument '" + std::string(spec->flag) + " <" + std::string(spec->value_name) +
                               ">' cannot be used multiple times");
        }
        slot = std::move(*value);
    }
    return options;
}

std::variant<Options, EarlyExit> parse_options(int argc, const char* const* argv) {
    // With an `argc` of 0 there is no program name to skip, so the span starts at `argv` itself
    // and is empty.
    const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    return options_from_matches(augment_args(args));
}

}  // namespace mount_sql::bin::subsystem
