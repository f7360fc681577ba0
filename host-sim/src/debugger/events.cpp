/*
 * Turns the host-side event structs into payload bytes, appended to the caller's PayloadWriter.
 * The order of the calls is the order of the fields, so moving a line changes the format. Optional
 * parts are a boolean followed by the value only when it is true, and lists are a count followed
 * by their rows. Four of the builders finish with write_message, which puts an optional host
 * message behind the event's own fields.
 */
#include "host-sim/src/debugger/events.hpp"

#include "host-sim/src/wire/ccsid.hpp"

namespace hostsim::debugger {

void write_message(PayloadWriter& w, const std::optional<EventMessage>& m) {
    w.boolean(m.has_value());
    if (!m) return;
    w.text(m->id);
    auto data = wire::encode(m->replacement, m->ccsid);
    // A text that cannot be encoded in the message's CCSID becomes an empty field, so the file,
    // library and numbers behind it keep their places.
    w.field(data ? *data : wire::Bytes{});
    w.text(m->file);
    w.text(m->library);
    w.u32(m->type);
    w.u32(m->severity);
    w.u32(m->ccsid);
}

void write_started(PayloadWriter& w, const StartedEvent& e) {
    w.name(e.library);
    w.name(e.program);
    w.u32(e.kind);
    w.text(e.attribute);
    w.text(e.job);
    w.u32(e.ccsid);
    w.u32(e.parameters);
    w.u32(e.threads);
    w.boolean(e.affirmative);
    write_message(w, e.message);
}

void write_context(PayloadWriter& w, const ContextEvent& e) {
    w.text(e.view);
    w.u32(e.line);
    w.u32(e.mask);
    w.u32(e.watch);
    // An absent value still writes its false flag. A context without program type, program and
    // module has three false flags here, then the message part.
    w.boolean(e.program_type.has_value());
    if (e.program_type) w.u32(*e.program_type);
    w.boolean(e.program.has_value());
    if (e.program) w.text(*e.program);
    w.boolean(e.module.has_value());
    if (e.module) w.text(*e.module);
    write_message(w, e.message);
}

void write_program_views(PayloadWriter& w, std::uint32_t number, const std::vector<ProgramRow>& programs,
                         const std::optional<EventMessage>& m) {
    w.u32(number);
    w.count(static_cast<std::uint32_t>(programs.size()));
    for (const auto& p : programs) {
        w.name(p.program);
        w.name(p.library);
        w.u32(p.kind);
        // Counts nest right before the rows they cover: one program with two modules of one view
        // each writes the counts 1, 2, 1 and 1, each inner one after its module's name.
        w.count(static_cast<std::uint32_t>(p.modules.size()));
        for (const auto& mod : p.modules) {
            w.name(mod.name);
            w.count(static_cast<std::uint32_t>(mod.views.size()));
            for (const auto& v : mod.views) {
                w.text(v.id);
                w.u32(v.kind);
                w.u32(v.lines);
                w.boolean(v.main);
                w.text(v.text);
                w.u32(v.compiler);
            }
        }
    }
    write_message(w, m);
}

void write_stack(PayloadWriter& w, const std::vector<StackRow>& rows) {
    w.count(static_cast<std::uint32_t>(rows.size()));
    for (const auto& r : rows) {
        w.text(r.library);
        w.text(r.program);
        w.text(r.module);
        w.u32(r.kind);
        w.text(r.view);
        w.text(r.procedure);
        w.u32(r.line);
        w.u32(r.language);
    }
}

void write_threads(PayloadWriter& w, const std::vector<ThreadRow>& rows) {
    w.count(static_cast<std::uint32_t>(rows.size()));
    for (const auto& r : rows) {
        w.text(r.identity);
        w.u32(r.state);
        w.boolean(r.stop_confirmed);
        w.boolean(r.thread_confirmed);
        w.boolean(r.position_confirmed);
        w.text(r.library);
        w.text(r.program);
        w.text(r.module);
        w.u32(r.kind);
        w.text(r.view);
        w.u32(r.line);
        w.u32(r.number);
    }
}

void write_node(PayloadWriter& w, const NodeRow& n) {
    // A claimed count replaces only the number: with 5 claimed and two children, 5 is written and
    // two nodes follow.
    const auto count = n.claimed_children.value_or(static_cast<std::uint32_t>(n.children.size()));
    if (w.first_text && w.first_count && all_ascii(n.descriptor) && all_ascii(n.name) && all_ascii(n.expression) &&
        all_ascii(n.value) && all_ascii(n.bounds)) {
        // The same fields in one go: a Locals receipt holds thousands of
        // nodes. Only once the first text and count are placed, where the
        // knobs that break the first such field look.
        auto& out = w.buffer();
        const auto at = out.size();
        // Eight 4-byte words are the lengths of the five texts plus descriptor number, type and
        // child count; each ASCII character takes two bytes. Texts of 1, 3, 3, 1 and 0 characters
        // need 32 + 16 = 48 bytes.
        out.resize(at + 8 * 4 +
                   2 * (n.descriptor.size() + n.name.size() + n.expression.size() + n.value.size() + n.bounds.size()));
        // Each put returns the position behind what it wrote, so the innermost call comes first.
        // The fields must add up to the resize above.
        auto* p = put_word(put_ascii_text(out.data() + at, n.descriptor), n.descriptor_number);
        p = put_word(put_ascii_text(put_ascii_text(p, n.name), n.expression), n.type);
        (void)put_word(put_ascii_text(put_ascii_text(p, n.value), n.bounds), count);
    } else {
        // Must keep the same field order as the branch above, since a reader cannot tell which of
        // the two wrote a node.
        w.text(n.descriptor);
        w.u32(n.descriptor_number);
        w.text(n.name);
        w.text(n.expression);
        w.u32(n.type);
        w.text(n.value);
        w.text(n.bounds);
        w.count(count);
    }
    // Children follow their parent depth first, so a node's whole subtree comes before its next
    // sibling.
    for (const auto& c : n.children) write_node(w, c);
}

void write_console(PayloadWriter& w, const std::string& text, const std::optional<EventMessage>& m) {
    w.text(text);
    write_message(w, m);
}

void write_completed(PayloadWriter& w, bool ended) { w.boolean(ended); }

void write_ended(PayloadWriter& w, std::uint32_t number) { w.u32(number); }

void write_information(PayloadWriter& w, std::uint32_t number, const std::string& text) {
    w.u32(number);
    w.text(text);
}

}  // namespace hostsim::debugger
