// QSH CMD('...'): the host's shell, as far as command wrappers use it. A
// script is statements separated by ';' or line ends; each is words with
// '...' and "..." quoting, $NAME, ${NAME} and $? expansion, and the
// redirections >, >>, N> and N>&M for standard output (1) and error (2).
// Known utilities: umask, export [-s] NAME=VALUE, NAME=VALUE, system [-opts]
// "CL command" (runs it in this job: what it prints, then its messages as
// "ID: text"; exit status 0 or 255), printf (%d %s %%, \n \t \\), echo,
// true, false. Job environment variables (ADDENVVAR) are the shell's
// variables at start. Files a redirection creates get the mode that umask
// leaves of 0666; their text is UTF-8 when QIBM_CCSID is 1208, else the
// job's CCSID. QSH itself completes with QSH0005 and the last exit status.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>

namespace hostsim::cl {
namespace qsh_shell {

// Runs a small shell script inside a job. qsh copies the job's environment into a Shell,
// statements splits the script, and run_statement handles the parts one after another: tokens
// expands the words, the redirections are opened, run_utility fills two output strings, and these
// go to files or to the command's printed output. The Shell carries variables, umask and last exit
// status from one statement to the next, so a statement must be expanded after the one before it
// has finished. This limit is applied to the output of one statement, once its utility has
// returned.
constexpr std::size_t kMaxOutput = 64u * 1024 * 1024;
// Empty parts count as well: "a;b;" makes three statements, the last of them empty.
constexpr std::size_t kMaxStatements = 1000;
constexpr int kMaxSystemDepth = 4;

// Redirections keep their place among the words, because run_statement applies them from left to
// right.
struct Token {
    enum class Kind { Word, Redirect } kind = Kind::Word;
    std::string text;  // Word: the expanded word; Redirect: the target (file or fd digit)
    // The descriptor being redirected; a bare > means standard output.
    int fd = 1;
    bool append = false;
    bool duplicate = false;  // N>&M
};

// One Shell lives for one QSH command. Its variables are a copy of the job's, so assignments in
// the script do not reach the job environment.
struct Shell {
    CommandContext& ctx;
    std::map<std::string, std::string> variables;
    int status = 0;
    // With the starting value 022, a new file gets 0666 & ~022 = 0644.
    unsigned umask = 022;
    // Set when a command run by system does not end; it stops the script and is passed on to the
    // QSH command itself.
    bool hang = false;
    int depth = 0;
};

// A digit is accepted except as the first character, so in "$1" there is no name and the text
// stays as it is.
bool name_char(char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// Statements of a script: split at unquoted ';' and line ends.
std::vector<std::string> statements(std::string_view script) {
    // Quotes and backslashes are copied, not removed, because tokens needs them to interpret the
    // statement. An unclosed quote takes the rest of the script into one statement, and tokens
    // then reports it.
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (quote) {
            // Copying the pair together keeps \" from closing the string. In single quotes a
            // backslash is an ordinary character.
            if (c == '\\' && quote == '"' && i + 1 < script.size()) {
                current += c;
                current += script[++i];
                continue;
            }
            if (c == quote) quote = 0;
            current += c;
            continue;
        }
        // An escaped separator does not split: "echo a\;b" remains one statement.
        if (c == '\\' && i + 1 < script.size()) {
            current += c;
            current += script[++i];
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == ';' || c == '\n') {
            out.push_back(std::move(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last part is added even when empty; run_statement does nothing for a statement without
    // words.
    out.push_back(std::move(current));
    return out;
}

// Moves i past what it has read, which the callers' loops rely on to make progress. An unset
// variable expands to nothing.
std::string expand_at(Shell& sh, std::string_view s, std::size_t& i) {
    // s[i] == '$'
    if (i + 1 < s.size() && s[i + 1] == '?') {
        i += 2;
        return std::to_string(sh.status);
    }
    std::size_t j = i + 1;
    bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    std::size_t start = j;
    while (j < s.size() && name_char(s[j], j == start)) ++j;
    // With no valid name or no closing brace the dollar sign stands for itself and i moves by one,
    // so "${AB" comes out unchanged as the rest is read as plain text.
    if (j == start || (braced && (j >= s.size() || s[j] != '}'))) {
        ++i;
        return "$";
    }
    std::string name(s.substr(start, j - start));
    i = braced ? j + 1 : j;
    auto it = sh.variables.find(name);
    return it == sh.variables.end() ? std::string() : it->second;
}

// The tokens of one statement, expanded now (so that $? is the last status).
std::expected<std::vector<Token>, std::string> tokens(Shell& sh, std::string_view s) {
    // Expanded values are added to the current word and not split again: with X holding "a b", $X
    // gives the one word "a b". An unset $X outside quotes still produces an empty word.
    std::vector<Token> out;
    std::string word;
    bool in_word = false;
    bool plain_digit = true;  // the word so far is unquoted digits (a redirection's fd)
    auto end_word = [&] {
        if (in_word) out.push_back(Token{Token::Kind::Word, std::move(word)});
        word.clear();
        in_word = false;
        plain_digit = true;
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            end_word();
            ++i;
        } else if (c == '>') {
            Token t{Token::Kind::Redirect};
            // A single unquoted digit directly before > is the descriptor and must not become an
            // argument, so the word is dropped. In "2>f" fd is 2; in "a2>f" and "12>f" the text
            // stays a word and descriptor 1 is redirected.
            if (in_word && plain_digit && word.size() == 1) {
                t.fd = word[0] - '0';
                word.clear();
                in_word = false;
            }
            end_word();
            ++i;
            if (i < s.size() && s[i] == '>') {
                t.append = true;
                ++i;
            }
            if (i < s.size() && s[i] == '&') {
                t.duplicate = true;
                ++i;
            }
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            std::size_t start = i;
            std::string target;
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '>') {
                if (s[i] == '$') target += expand_at(sh, s, i);
                else target += s[i++];
            }
            if (i == start) return std::unexpected("qsh: 001-0050 Syntax error: a redirection has no target.");
            t.text = std::move(target);
            // This check and the next one also protect run_statement, which uses both descriptors
            // as indexes into an array of three.
            if (t.fd != 1 && t.fd != 2) return std::unexpected("qsh: 001-0050 Syntax error: unsupported descriptor.");
            if (t.duplicate && t.text != "1" && t.text != "2")
                return std::unexpected("qsh: 001-0050 Syntax error: bad descriptor in redirection.");
            out.push_back(std::move(t));
        } else if (c == '\'') {
            // Text in single quotes is taken literally, without escapes or expansion.
            auto close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::unexpected("qsh: 001-0050 Syntax error: unmatched quote.");
            word += s.substr(i + 1, close - i - 1);
            in_word = true;
            plain_digit = false;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            in_word = true;
            plain_digit = false;
            for (;;) {
                if (i >= s.size()) return std::unexpected("qsh: 001-0050 Syntax error: unmatched quote.");
                if (s[i] == '"') {
                    ++i;
                    break;
                }
                // In double quotes a backslash escapes just these four characters. Before others
                // it is kept, so "\n" reaches printf as two characters and becomes a line end
                // there.
                if (s[i] == '\\' && i + 1 < s.size() &&
                    std::string_view("\\\"$`").find(s[i + 1]) != std::string_view::npos) {
                    word += s[i + 1];
                    i += 2;
                } else if (s[i] == '$') {
                    word += expand_at(sh, s, i);
                } else {
                    word += s[i++];
                }
            }
        } else if (c == '\\' && i + 1 < s.size()) {
            word += s[i + 1];
            in_word = true;
            plain_digit = false;
            i += 2;
        } else if (c == '$') {
            word += expand_at(sh, s, i);
            in_word = true;
            plain_digit = false;
        } else {
            word += c;
            in_word = true;
            plain_digit = plain_digit && c >= '0' && c <= '9';
            ++i;
        }
    }
    end_word();
    return out;
}

// Goes through the format once. Missing arguments count as empty strings and surplus ones are
// ignored: the format "%s=%d" with A and 7 gives "A=7".
std::string printf_text(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    const auto& f = args[0];
    // args[0] is the format, so the values start at 1.
    std::size_t next = 1;
    auto arg = [&]() -> std::string { return next < args.size() ? args[next++] : std::string(); };
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 1 < f.size()) {
            const char e = f[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == '\\' ? '\\' : e;
        } else if (f[i] == '%' && i + 1 < f.size()) {
            const char k = f[++i];
            if (k == '%') out += '%';
            else if (k == 's') out += arg();
            else if (k == 'd') {
                auto a = arg();
                auto n = whole_number(a);
                // An argument that is not a whole number prints as 0.
                out += n ? std::to_string(*n) : "0";
            } else {
                out += '%';
                out += k;
            }
        } else {
            out += f[i];
        }
    }
    return out;
}

struct Streams {
    std::string out;
    std::string err;
};

// Skips leading options, joins the remaining words with single spaces and runs the result as a CL
// command in the same job, so its effects on the job last beyond the script.
void run_system(Shell& sh, const std::vector<std::string>& args, Streams& io) {
    std::size_t i = 1;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') ++i;
    if (i >= args.size()) {
        io.err += "system: a command is required\n";
        sh.status = 1;
        return;
    }
    if (sh.depth >= kMaxSystemDepth) {
        io.err += "system: commands nest too deeply\n";
        sh.status = 255;
        return;
    }
    std::string command = args[i];
    for (++i; i < args.size(); ++i) command += " " + args[i];
    ++sh.depth;
    auto outcome = run_command(sh.ctx.host, sh.ctx.job, command);
    --sh.depth;
    io.out += outcome.printed;
    // Messages go to standard output on success and to standard error on failure, while printed
    // output goes to standard output either way. A redirection of descriptor 2 therefore catches
    // the messages of failed commands.
    for (const auto& m : outcome.messages) (outcome.ok ? io.out : io.err) += m.id + ": " + m.text + "\n";
    sh.status = outcome.ok ? 0 : 255;
    if (outcome.hang) sh.hang = true;
}

// Needs at least one word, which run_statement makes sure of. Every branch sets the status that $?
// reads next.
void run_utility(Shell& sh, const std::vector<std::string>& args, Streams& io) {
    const auto& name = args[0];
    auto assignment = [](const std::string& w) {
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        for (std::size_t k = 0; k < eq; ++k)
            if (!name_char(w[k], k == 0)) return false;
        return true;
    };
    // An assignment counts as such when it is the whole statement. With more words the first is
    // looked up as a utility.
    if (args.size() == 1 && assignment(name)) {
        auto eq = name.find('=');
        sh.variables[name.substr(0, eq)] = name.substr(eq + 1);
        sh.status = 0;
    } else if (name == "umask") {
        unsigned mask = 0;
        bool ok = args.size() == 2 && !args[1].empty();
        for (char c : ok ? args[1] : std::string()) {
            ok = ok && c >= '0' && c <= '7';
            mask = mask * 8 + static_cast<unsigned>(c - '0');
        }
        if (ok && mask <= 0777) sh.umask = mask;
        sh.status = ok ? 0 : 1;
    } else if (name == "export") {
        sh.status = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            // -s is accepted and skipped wherever it stands among the words.
            if (args[i] == "-s") continue;
            if (!assignment(args[i])) {
                io.err += "export: " + args[i] + ": not a valid assignment\n";
                sh.status = 1;
                // A bad word sets status 1, but the remaining assignments are still made.
                continue;
            }
            auto eq = args[i].find('=');
            sh.variables[args[i].substr(0, eq)] = args[i].substr(eq + 1);
        }
    } else if (name == "system") {
        run_system(sh, args, io);
    } else if (name == "printf") {
        io.out += printf_text({args.begin() + 1, args.end()});
        sh.status = 0;
    } else if (name == "echo") {
        std::string line;
        for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
        io.out += line + "\n";
        sh.status = 0;
    } else if (name == "true" || name == "false") {
        sh.status = name == "true" ? 0 : 1;
    } else {
        io.err += fmt::format("qsh: 001-0019 Error found searching for command {}. No such path or directory.\n", name);
        sh.status = 127;
    }
}

// The text is held as UTF-8, so CCSID 1208 needs no conversion. The variable is read at each
// write, so an export earlier in the script counts.
std::expected<std::vector<std::uint8_t>, std::string> encoded(const Shell& sh, const std::string& text) {
    auto ccsid = sh.variables.find("QIBM_CCSID");
    if (ccsid != sh.variables.end() && ccsid->second == "1208")
        return std::vector<std::uint8_t>(text.begin(), text.end());
    auto bytes = wire::encode(text, sh.ctx.job.ccsid);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Runs one statement with its redirections; false when the script must stop
// (a redirection failed or a command never ends).
bool run_statement(Shell& sh, std::string_view text) {
    auto toks = tokens(sh, text);
    if (!toks) {
        // A syntax error gives status 2 and the script goes on with the next statement.
        sh.ctx.printed += toks.error() + "\n";
        sh.status = 2;
        return true;
    }
    std::vector<std::string> args;
    // Where each descriptor goes: a real path, or none for the terminal.
    std::optional<std::string> target[3];
    for (const auto& t : *toks) {
        if (t.kind == Token::Kind::Word) {
            args.push_back(t.text);
            continue;
        }
        if (t.duplicate) {
            // Copies where the other descriptor goes at this moment, so order matters: ">f 2>&1"
            // sends both to f, while "2>&1 >f" leaves errors on the terminal.
            target[t.fd] = target[t.text[0] - '0'];
            continue;
        }
        auto real = stream_file_path(sh.ctx.host, sh.ctx.job, t.text);
        if (real) {
            const bool existed = ::access(real->c_str(), F_OK) == 0;
            // The file is created or emptied here, before the utility runs, so it exists even if
            // nothing is written. The umask is applied to new files; an existing one keeps its
            // mode.
            if (auto w = write_stream_file(*real, {}, t.append); !w) real = std::unexpected(w.error());
            else if (!existed) ::chmod(real->c_str(), 0666 & ~sh.umask);
        }
        if (!real) {
            sh.ctx.printed +=
                fmt::format("qsh: 001-0055 Error found creating file {}. {}\n", t.text, real.error().text);
            // After a failed redirection the utility is not run and the script continues.
            sh.status = 1;
            return true;
        }
        target[t.fd] = *real;
    }
    // A statement of redirections alone has done its work by now and leaves the last status
    // unchanged.
    if (args.empty()) return true;
    Streams io;
    run_utility(sh, args, io);
    if (io.out.size() + io.err.size() > kMaxOutput) {
        sh.ctx.printed += "qsh: output exceeds what the host keeps\n";
        sh.status = 1;
        return true;
    }
    // All of standard output is written before standard error, so the two are not interleaved as
    // they were produced.
    for (auto [fd, text] : {std::pair{1, &io.out}, std::pair{2, &io.err}}) {
        if (text->empty()) continue;
        if (!target[fd]) {
            sh.ctx.printed += *text;
            continue;
        }
        auto bytes = encoded(sh, *text);
        // Appends in every case: the file was already emptied if it had to be, and with 2>&1 the
        // second stream must not overwrite the first.
        if (!bytes || !write_stream_file(*target[fd], *bytes, true)) {
            sh.status = 1;
            return true;
        }
    }
    return !sh.hang;
}

bool qsh(CommandContext& ctx) {
    const auto script = ctx.text("CMD", "");
    Shell sh{ctx};
    for (const auto& [name, value] : ctx.job.environment) sh.variables[name] = value;
    auto parts = statements(script);
    if (parts.size() > kMaxStatements) return ctx.fail("QSH0006", "Command script has too many statements.");
    for (const auto& part : parts) {
        if (!run_statement(sh, part)) break;
    }
    spdlog::debug("qsh: job {} ended with status {}", ctx.job.number, sh.status);
    // A command that does not end gives no completion message, just the hang flag.
    if (sh.hang) {
        ctx.hang = true;
        return true;
    }
    // A nonzero exit status is still a normal completion; callers have to read it from the text.
    ctx.complete("QSH0005", fmt::format("Command ended normally with exit status {}.", sh.status));
    return true;
}

const CommandRegistrar qsh_command{{"QSH", {{"CMD"}}, qsh}};

}  // namespace qsh_shell
}  // namespace hostsim::cl
