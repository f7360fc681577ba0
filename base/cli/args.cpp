/*
 * Passes calls on a parser or an option handle to the CLI11 object behind it. Options are added
 * and configured first; parsing then fills the bound variables, or turns CLI11's exception into a
 * Stop that carries the exit status. Setters return the handle they were called on, so calls
 * chain. Handles hold bare pointers into the app that the parser owns.
 */
#include "base/cli/args.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>

namespace base::cli {

Option& Option::description(std::string text) {
    option_->description(std::move(text));
    return *this;
}

Option& Option::type_name(std::string name) {
    option_->type_name(std::move(name));
    return *this;
}

Option& Option::envname(std::string variable) {
    option_->envname(std::move(variable));
    return *this;
}

Option& Option::default_str(std::string text) {
    option_->default_str(std::move(text));
    return *this;
}

Option& Option::expected(int least, int most) {
    option_->expected(least, most);
    return *this;
}

Option& Option::required() {
    option_->required();
    return *this;
}

Option& Option::check(std::function<std::string(std::string&)> check, std::string description) {
    option_->check(CLI::Validator(std::move(check), std::move(description)));
    return *this;
}

// Both ends are inclusive: range(1, 10) accepts 1 and 10 and refuses 0 and 11.
template <class T>
Option& Option::range(T low, T high) {
    option_->check(CLI::Range(low, high));
    return *this;
}

// The template's body is visible only in this source, so another T compiles against the header but
// fails to link until it is instantiated here.
template Option& Option::range<int>(int, int);
template Option& Option::range<unsigned>(unsigned, unsigned);

// The dependency runs one way: this option without `other` fails the parse, while `other` alone is
// accepted.
Option& Option::needs(Option other) {
    option_->needs(other.option_);
    return *this;
}

Option& Option::excludes(Option other) {
    option_->excludes(other.option_);
    return *this;
}

std::size_t Option::count() const { return option_->count(); }

const std::vector<std::string>& Option::results() const { return option_->results(); }

Parser::Parser(std::string description) : app_(std::make_unique<CLI::App>(std::move(description))) {}

// Defined here because deleting the app needs the complete CLI::App, which the header only
// forward-declares.
Parser::~Parser() = default;

Parser& Parser::name(std::string name) {
    app_->name(std::move(name));
    return *this;
}

Parser& Parser::help_flag(std::string names, std::string description) {
    app_->set_help_flag(std::move(names), description);
    return *this;
}

Option Parser::flag(std::string names) { return Option(app_->add_flag(std::move(names))); }

Option Parser::option(std::string names) { return Option(app_->add_option(std::move(names))); }

Option Parser::flag(std::string names, bool& into, std::string description) {
    return Option(app_->add_flag(std::move(names), into, std::move(description)));
}

template <class T>
Option Parser::option(std::string names, T& into, std::string description) {
    // CLI11 keeps a reference to `into` and writes it during the parse, not here.
    return Option(app_->add_option(std::move(names), into, std::move(description)));
}

template Option Parser::option<std::string>(std::string, std::string&, std::string);
template Option Parser::option<std::optional<std::string>>(std::string, std::optional<std::string>&, std::string);
template Option Parser::option<std::optional<int>>(std::string, std::optional<int>&, std::string);
template Option Parser::option<std::optional<std::uint16_t>>(std::string, std::optional<std::uint16_t>&, std::string);
template Option Parser::option<unsigned>(std::string, unsigned&, std::string);
template Option Parser::option<std::vector<std::string>>(std::string, std::vector<std::string>&, std::string);

std::optional<Stop> Parser::parse(int argc, const char* const* argv) { return parse(argc, argv, std::cout, std::cerr); }

std::optional<Stop> Parser::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // CallForHelp derives from ParseError, so its handler must come first; in the other order a
    // help request would be reported with help = false.
    try {
        app_->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return Stop{.status = app_->exit(help, out, err), .help = true};
    } catch (const CLI::ParseError& error) {
        return Stop{.status = app_->exit(error, out, err), .help = false};
    }
    return std::nullopt;
}

Stop Parser::stop_missing(std::string option, std::ostream& out, std::ostream& err) {
    // The error is built but not thrown: `exit` needs only the object to write the text and choose
    // the status.
    return Stop{.status = app_->exit(CLI::RequiredError(std::move(option)), out, err), .help = false};
}

}  // namespace base::cli
