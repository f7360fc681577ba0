/*
 * Interprets a modelled program statement by statement on a stack of activations. start() pushes
 * the entry procedure, begin() sets the step mode, and run() then executes until a stop, an
 * exception, a wait, the end or a used-up budget. execute() does one statement and uses find() to
 * turn variable paths into places in storage, which activations may share through parameters.
 * After each run the position is published as text under its own mutex, so where() never touches
 * the stack.
 */
#include "host-sim/src/debugger/execution.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::debugger {
namespace {

// Folds a to z only, whatever the locale; digits and characters such as # $ @ _ stay as they are.
std::string upper_text(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '#' ||
           c == '$' || c == '@';
}

// The first statement of the line wins when several share it; the number of statements means that
// none has it.
std::size_t statement_at(const Procedure& p, std::uint32_t line) {
    for (std::size_t i = 0; i < p.statements.size(); ++i) {
        if (p.statements[i].line == line) return i;
    }
    return p.statements.size();
}

// x + n, exactly, as display text at x's scale.
std::string decimal_plus(const Decimal& x, std::int64_t n) {
    // Both as signed integers of x's scale, in decimal strings.
    std::string a = x.digits;
    // Negating in unsigned arithmetic also gives the right magnitude for the smallest 64-bit
    // value, whose signed negation would overflow.
    const unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string b = std::to_string(magnitude);
    // Brings n to x's scale: at scale 2, n = 3 becomes "300", to be added to 1.50 held as "150".
    b.append(x.scale, '0');
    const bool an = x.negative, bn = n < 0;
    auto cmp = [](const std::string& p, const std::string& q) {
        if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
        return p < q ? -1 : p == q ? 0 : 1;
    };
    auto add = [](std::string p, std::string q) {
        std::string out;
        int carry = 0;
        std::reverse(p.begin(), p.end());
        std::reverse(q.begin(), q.end());
        // Works from the last digit up; a carry left after both strings end adds one more digit,
        // as in 95 + 5 = 100.
        for (std::size_t i = 0; i < std::max(p.size(), q.size()) || carry; ++i) {
            int d = carry + (i < p.size() ? p[i] - '0' : 0) + (i < q.size() ? q[i] - '0' : 0);
            out.push_back(static_cast<char>('0' + d % 10));
            carry = d / 10;
        }
        std::reverse(out.begin(), out.end());
        return out;
    };
    auto sub = [](std::string p, std::string q) {  // p >= q
        std::string out;
        int borrow = 0;
        std::reverse(p.begin(), p.end());
        std::reverse(q.begin(), q.end());
        for (std::size_t i = 0; i < p.size(); ++i) {
            int d = p[i] - '0' - borrow - (i < q.size() ? q[i] - '0' : 0);
            borrow = d < 0;
            // d lies between -10 and 9, so adding 10 before the modulo gives the digit. For 300 -
            // 150 the digits come out as 0, 5, 1 and are reversed to "150".
            out.push_back(static_cast<char>('0' + (d + 10) % 10));
        }
        while (out.size() > 1 && out.back() == '0') out.pop_back();
        std::reverse(out.begin(), out.end());
        return out;
    };
    std::string digits;
    bool negative = false;
    // Equal signs add up; otherwise the smaller is taken from the larger, whose sign stays. 1.50
    // plus -3 compares "150" with "300", subtracts to "150" and gives "-1.50".
    if (an == bn) {
        digits = add(a, b);
        negative = an;
    } else if (cmp(a, b) >= 0) {
        digits = sub(a, b);
        negative = an;
    } else {
        digits = sub(b, a);
        negative = bn;
    }
    // Keeps at least one digit before the point: "5" at scale 2 becomes "005" and is shown as
    // 0.05.
    if (digits.size() <= x.scale) digits.insert(0, x.scale + 1 - digits.size(), '0');
    // A zero result loses its minus sign: -1.00 plus 1 gives "0.00".
    std::string out = negative && digits.find_first_not_of('0') != std::string::npos ? "-" : "";
    out += digits.substr(0, digits.size() - x.scale);
    if (x.scale) out += "." + digits.substr(digits.size() - x.scale);
    return out;
}

}  // namespace

// Keeps a plain pointer to the model, which must therefore outlive the execution. The parameter
// bytes are copied into storage of their own, so the program's writes do not reach the caller's
// vector. The position is published once here, so where() has an answer before the first run.
std::expected<std::shared_ptr<Execution>, std::string> Execution::start(const Model& model,
                                                                        std::shared_ptr<const Program> program,
                                                                        std::uint32_t ccsid,
                                                                        const std::vector<wire::Bytes>& parameters) {
    auto [module, procedure] = program->entry();
    if (!module || !procedure) return std::unexpected("the program has no entry procedure");
    auto e = std::make_shared<Execution>();
    e->model_ = &model;
    e->ccsid_ = ccsid;
    std::vector<std::shared_ptr<wire::Bytes>> args;
    for (const auto& p : parameters) args.push_back(std::make_shared<wire::Bytes>(p));
    if (auto pushed = e->push(std::move(program), module, procedure, args); !pushed) {
        return std::unexpected(pushed.error());
    }
    e->publish_where();
    return e;
}

// Builds the activation completely before it goes on the stack, so a failed initialisation leaves
// the stack as it was. The activation's variables stand at the same indexes as the procedure's
// declarations, and find() relies on that.
std::expected<void, std::string> Execution::push(std::shared_ptr<const Program> program, const Module* module,
                                                 const Procedure* procedure,
                                                 const std::vector<std::shared_ptr<wire::Bytes>>& arguments) {
    Activation a;
    a.program = std::move(program);
    a.module = module;
    a.procedure = procedure;
    a.invocation = ++invocations_;
    for (std::size_t i = 0; i < procedure->variables.size(); ++i) {
        const auto& d = procedure->variables[i];
        auto bytes = initial_bytes(d, ccsid_);
        if (!bytes) return std::unexpected(fmt::format("variable {}: {}", d.name, bytes.error()));
        a.variables.push_back(std::make_shared<wire::Bytes>(std::move(*bytes)));
    }
    // Parameters are passed by reference: a parameter of the size of its
    // argument shares the argument's storage; a larger or smaller one sees
    // the argument's bytes (what does not fit is left out, what is missing
    // stays as initialised).
    for (std::size_t i = 0; i < procedure->parameters.size() && i < arguments.size(); ++i) {
        // Only the declared name is folded here. Each entry of procedure->parameters has to be
        // upper case already and name one of the procedure's variables.
        auto it = std::find_if(procedure->variables.begin(), procedure->variables.end(),
                               [&](const VariableDecl& d) { return upper_text(d.name) == procedure->parameters[i]; });
        const auto index = static_cast<std::size_t>(it - procedure->variables.begin());
        if (arguments[i]->size() == it->size()) {
            a.variables[index] = arguments[i];
        } else {
            auto& mine = *a.variables[index];
            // A copy, so writes to this parameter stay in the callee. A 10-byte argument for a
            // 4-byte parameter gives its first 4 bytes.
            std::copy_n(arguments[i]->begin(), std::min(mine.size(), arguments[i]->size()), mine.begin());
        }
    }
    stack_.push_back(std::move(a));
    return {};
}

// Remembers the depth the step starts from, so call it while the program stands, before the run()
// it applies to.
void Execution::begin(RunMode mode) {
    step_mode_ = mode;
    step_depth_ = stack_.size();
}

// A caller's pc still points at its call while the callee runs, so it moves on only here. When the
// call was the caller's last statement, that caller returns too, and so on down; an empty stack
// means the program has ended.
void Execution::returned() {
    stack_.pop_back();
    while (!stack_.empty()) {
        auto& caller = stack_.back();
        ++caller.pc;
        if (caller.pc < caller.procedure->statements.size()) return;
        stack_.pop_back();
    }
}

// Gives nothing when the run loop may go on, and an outcome when it has to stop. An exception
// leaves pc on the failing statement, so the stack shows where it happened, and the next run tries
// the statement again unless it was a Raise.
std::optional<RunOutcome> Execution::execute() {
    auto& a = stack_.back();
    const auto& s = a.statement();
    // May pop the activation that `a` refers to, so `a` must not be used after calling it.
    auto advance = [this, &a] {
        ++a.pc;
        if (a.pc >= a.procedure->statements.size()) returned();
    };
    switch (s.kind) {
        case StatementKind::Plain: advance(); return std::nullopt;
        case StatementKind::Assign: {
            auto target = find(a, s.target);
            if (!target || !target->decl->scalar()) {
                return RunOutcome{RunOutcome::Kind::Exception, 0, 0, "MCH3601", "Pointer not set for location referenced."};
            }
            std::string text = s.value;
            // A source variable comes first, then an addition, then the literal value. All three
            // end up as text and pass through the same assign_scalar below.
            if (!s.from.empty()) {
                auto from = find(a, s.from);
                if (!from || !from->decl->scalar()) {
                    return RunOutcome{RunOutcome::Kind::Exception, 0, 0, "MCH3601",
                                      "Pointer not set for location referenced."};
                }
                text = format_scalar(*from->decl, from->bytes(), ccsid_);
            } else if (s.add) {
                auto current = scalar_value(*target->decl, target->bytes(), ccsid_);
                // A target that does not hold a number counts as 0, so adding 5 to it assigns "5".
                auto v = current.numeric ? current.number : Decimal{false, "0", 0};
                text = decimal_plus(v, *s.add);
            }
            // Nothing is written until the conversion has succeeded, so a value that does not fit
            // leaves the target unchanged.
            auto bytes = assign_scalar(*target->decl, text, ccsid_);
            if (!bytes) {
                return RunOutcome{RunOutcome::Kind::Exception, 0, 0, "MCH1210",
                                  "Receiver value too small to hold result."};
            }
            // Writes into the storage of the root variable at the place's offset. Another
            // activation that shares this storage through a parameter sees the change at once.
            std::copy(bytes->begin(), bytes->end(), target->storage->begin() + static_cast<std::ptrdiff_t>(target->offset));
            advance();
            return std::nullopt;
        }
        case StatementKind::Call: {
            std::vector<std::shared_ptr<wire::Bytes>> args;
            for (const auto& path : s.arguments) {
                auto place = find(a, path);
                if (!place) continue;
                // A whole variable passes its own storage, so the callee can change it; a part of
                // one passes a copy. The offset alone does not decide: the first element of an
                // array has offset 0 but is smaller than the storage.
                if (place->offset == 0 && place->decl->size() == place->storage->size()) {
                    args.push_back(place->storage);
                } else {
                    auto b = place->bytes();
                    args.push_back(std::make_shared<wire::Bytes>(b.begin(), b.end()));
                }
            }
            // A target with a slash is library/program, looked up in the model and entered at its
            // entry procedure. Without one it names a procedure of the running program, and the
            // first match over its modules is taken.
            auto slash = s.target.find('/');
            std::shared_ptr<const Program> program;
            const Module* module = nullptr;
            const Procedure* procedure = nullptr;
            if (slash == std::string::npos) {
                program = a.program;
                for (const auto& m : program->modules) {
                    for (const auto& p : m.procedures) {
                        if (p.name == s.target && !procedure) {
                            module = &m;
                            procedure = &p;
                        }
                    }
                }
            } else {
                program = model_->find(s.target.substr(0, slash), s.target.substr(slash + 1));
                if (program) std::tie(module, procedure) = program->entry();
            }
            if (!procedure) {
                return RunOutcome{RunOutcome::Kind::Exception, 0, 0, "CPF9811",
                                  fmt::format("Program or procedure {} not found.", s.target)};
            }
            // pc is not advanced: it marks the call in the caller's stack entry until returned()
            // steps past it.
            if (auto pushed = push(program, module, procedure, args); !pushed) {
                return RunOutcome{RunOutcome::Kind::Exception, 0, 0, "MCH1210", pushed.error()};
            }
            return std::nullopt;
        }
        case StatementKind::Return: returned(); return std::nullopt;
        case StatementKind::Jump: a.pc = statement_at(*a.procedure, s.to_line); return std::nullopt;
        case StatementKind::Loop: {
            // Counts the jumps taken per activation and per loop statement. With a count of 2, the
            // first two arrivals jump back and the third goes on. The counter is erased then, so a
            // loop reached again, for example inside an outer loop, starts from zero.
            auto& taken = a.loops[a.pc];
            if (taken < s.count) {
                ++taken;
                a.pc = statement_at(*a.procedure, s.to_line);
            } else {
                a.loops.erase(a.pc);
                advance();
            }
            return std::nullopt;
        }
        case StatementKind::Raise:
            // The stack stays for inspection; the flag makes the next run end the program instead
            // of executing this statement again.
            unhandled_ = true;
            return RunOutcome{RunOutcome::Kind::Exception, 0, 0, s.message_id, s.message_text};
        case StatementKind::Run: {
            // Read before advance(), which may pop the activation this statement belongs to. The
            // waiting is left to the caller of run(), and the next run continues behind the
            // statement.
            const auto ms = s.milliseconds;
            advance();
            return RunOutcome{RunOutcome::Kind::Waiting, 0, ms, {}, {}};
        }
    }
    advance();
    return std::nullopt;
}

RunOutcome Execution::run(const std::function<bool(const Activation&)>& breakpoint,
                          const std::function<bool(const Activation&)>& stoppable, std::size_t budget) {
    auto outcome = run_statements(breakpoint, stoppable, budget);
    publish_where();
    return outcome;
}

void Execution::publish_where() {
    // The text is built before the lock is taken, so a reader of where() waits for a move at most.
    // An empty stack publishes no position.
    std::optional<std::string> where;
    if (!stack_.empty()) {
        const auto& top = stack_.back();
        where = top.program->qualified() + " " + top.procedure->name + " line " + std::to_string(top.line());
    }
    std::lock_guard lock(where_mutex_);
    where_ = std::move(where);
}

std::optional<std::string> Execution::where() const {
    std::lock_guard lock(where_mutex_);
    return where_;
}

// The checks come before a statement is executed, so a stop stands on a statement that has not run
// yet. The first round after a stop skips them; otherwise a breakpoint would stop the program at
// the same place again without progress.
RunOutcome Execution::run_statements(const std::function<bool(const Activation&)>& breakpoint,
                                     const std::function<bool(const Activation&)>& stoppable, std::size_t budget) {
    if (unhandled_) {
        // A raised message nobody handles ends the program.
        stack_.clear();
        unhandled_ = false;
        failed_ = true;
    }
    // The budget counts statements, so an endless loop in the program still hands control back, as
    // a Yield. The next run then checks the statement it stands on first, so a breakpoint there is
    // not missed.
    for (std::size_t n = 0; n < budget; ++n) {
        if (stack_.empty()) return RunOutcome{RunOutcome::Kind::Ended};
        // Nothing has been executed yet, so stepping into a program stops on its first statement,
        // and a breakpoint there is honoured as well.
        if (before_first_) {
            before_first_ = false;
            if (step_mode_ == RunMode::StepInto) return RunOutcome{RunOutcome::Kind::Stopped, 0x4};
            if (breakpoint && breakpoint(stack_.back())) return RunOutcome{RunOutcome::Kind::Stopped, 0x2};
        } else if (executed_since_stop_) {
            const auto depth = stack_.size();
            // For a step begun at depth 2, StepOver runs through depth 3 and stops at 2 or 1,
            // while StepOut stops at 1 only.
            bool step_target = step_mode_ == RunMode::StepInto ||
                               (step_mode_ == RunMode::StepOver && depth <= step_depth_) ||
                               (step_mode_ == RunMode::StepOut && depth < step_depth_);
            // A place that is not stoppable lets the step go on to a later statement; breakpoints
            // are not filtered this way.
            if (step_target && stoppable && !stoppable(stack_.back())) step_target = false;
            bool at_breakpoint = breakpoint && breakpoint(stack_.back());
            if (at_breakpoint || step_target) {
                executed_since_stop_ = false;
                // Both reasons can hold at once: a step that lands on a breakpoint reports 0x6.
                std::uint32_t reason = (at_breakpoint ? 0x2u : 0u) | (step_target ? 0x4u : 0u);
                return RunOutcome{RunOutcome::Kind::Stopped, reason};
            }
        }
        executed_since_stop_ = true;
        if (auto o = execute()) {
            // After an exception the next run goes straight to the same statement without checking
            // it for a stop. A wait leaves the flag set, so the statement behind it is checked.
            if (o->kind == RunOutcome::Kind::Exception) executed_since_stop_ = false;
            return *o;
        }
    }
    // The last statement of the budget may have ended the program, which has to be reported as the
    // end and not as a Yield.
    if (stack_.empty()) return RunOutcome{RunOutcome::Kind::Ended};
    return RunOutcome{RunOutcome::Kind::Yield};
}

// Walks a path such as &DS.ITEMS(2) from the root variable inwards, narrowing the declaration and
// adding to the offset, while the storage stays that of the root. Names match in any case, and the
// resulting path is in upper case without the & and blanks. An unknown name, a part that does not
// suit the type or an index out of bounds gives nothing.
std::optional<Place> Execution::find(const Activation& a, std::string_view path) const {
    std::size_t i = 0;
    if (i < path.size() && path[i] == '&') ++i;
    auto read_name = [&] {
        std::size_t start = i;
        while (i < path.size() && name_char(path[i])) ++i;
        return upper_text(path.substr(start, i - start));
    };
    auto root = read_name();
    if (root.empty()) return std::nullopt;
    const auto& vars = a.procedure->variables;
    auto it = std::find_if(vars.begin(), vars.end(), [&](const VariableDecl& d) { return upper_text(d.name) == root; });
    if (it == vars.end()) return std::nullopt;
    Place place;
    place.decl = &*it;
    place.storage = a.variables[static_cast<std::size_t>(it - vars.begin())];
    place.path = root;
    while (i < path.size()) {
        const char c = path[i];
        if (c == '.') {
            ++i;
            auto field = read_name();
            if (field.empty() || place.decl->type != VarType::Struct) return std::nullopt;
            std::size_t offset = 0;
            const VariableDecl* found = nullptr;
            for (const auto& f : place.decl->fields) {
                if (upper_text(f.name) == field) {
                    found = &f;
                    break;
                }
                // Fields lie one behind the other without padding: after fields of 4 and 10 bytes
                // the third starts at offset 14.
                offset += f.size();
            }
            if (!found) return std::nullopt;
            place.offset += offset;
            place.decl = found;
            place.path += "." + field;
        } else if (c == '(' || c == '[') {
            const char close = c == '(' ? ')' : ']';
            ++i;
            std::size_t start = i;
            if (i < path.size() && path[i] == '-') ++i;
            while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
            if (i >= path.size() || path[i] != close || start == i) return std::nullopt;
            const auto index = std::stoll(std::string(path.substr(start, i - start)));
            ++i;
            if (place.decl->type != VarType::Array) return std::nullopt;
            const auto low = place.decl->low;
            // The bounds run from low to low + count - 1: with low 1 and count 10, 1 to 10 are
            // valid and 0 and 11 are not.
            if (index < low || index >= low + static_cast<std::int64_t>(place.decl->count)) return std::nullopt;
            // Index 3 of an array from 1 with 5-byte elements adds (3 - 1) * 5 = 10 bytes.
            place.offset += static_cast<std::size_t>(index - low) * place.decl->element->size();
            place.decl = place.decl->element.get();
            place.path += fmt::format("({})", index);
        } else if (c == ' ') {
            // Blanks are passed over between parts, so "DS .F" resolves; "DS. F" does not, because
            // a name has to follow the dot directly.
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return place;
}

}  // namespace hostsim::debugger
