// Command-line parsing for the programs: CLI11, compiled once in this library.
//
// CLI11 is header-only and defines nearly all of its code inline, so every
// source that parsed a command line with it compiled the parser, its help
// formatter and its error types anew (about 5.5 s of compile time each).
// A program now builds its command line through `Parser` and `Option`, which
// hand every call to CLI11 unchanged: the options behave, and the help and
// error texts read, exactly as CLI11's own.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace base::cli {

// One option, flag or positional argument of a `Parser` (a handle: the parser
// owns the option and outlives its handles). Each setter is CLI11's setter of
// the same name.
class Option {
public:
    Option& description(std::string text);
    Option& type_name(std::string name);
    Option& envname(std::string variable);
    Option& default_str(std::string text);
    Option& expected(int least, int most);
    Option& required();
    // A check of each value: it returns nothing to accept the value, else the
    // refusal's message (CLI::Validator with that description).
    Option& check(std::function<std::string(std::string&)> check, std::string description = {});
    // CLI::Range(low, high) of T (int or unsigned).
    template <class T>
    Option& range(T low, T high);
    Option& needs(Option other);
    Option& excludes(Option other);

    // How often the option was given (its environment variable counts).
    std::size_t count() const;
    const std::vector<std::string>& results() const;

private:
    friend class Parser;
    explicit Option(CLI::Option* option) : option_(option) {}
    CLI::Option* option_;
};

// Why a parse ended without values to run with: the status CLI11's `exit`
// returned after writing its text (0 for help, its own codes for usage
// errors), and whether that was a call for help.
struct Stop {
    int status = 0;
    bool help = false;
};

class Parser {
public:
    explicit Parser(std::string description);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Parser& name(std::string name);
    Parser& help_flag(std::string names, std::string description);

    // A flag or option whose values the caller reads from its handle.
    Option flag(std::string names);
    Option option(std::string names);
    // A flag or option that writes its value into `into` (which must outlive
    // the parse); T is one of std::string, std::optional<std::string>,
    // std::optional<int>, std::optional<std::uint16_t>, unsigned and
    // std::vector<std::string>.
    Option flag(std::string names, bool& into, std::string description);
    template <class T>
    Option option(std::string names, T& into, std::string description);

    // Parses the arguments; nothing when the program is to run, else how it
    // stopped, CLI11's text written to `out` (help) or `err` (errors).
    std::optional<Stop> parse(int argc, const char* const* argv);
    std::optional<Stop> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
    // The stop of a required option found missing after the parse, written as
    // CLI11 writes its own (CLI::RequiredError).
    Stop stop_missing(std::string option, std::ostream& out, std::ostream& err);

private:
    std::unique_ptr<CLI::App> app_;
};

}  // namespace base::cli
