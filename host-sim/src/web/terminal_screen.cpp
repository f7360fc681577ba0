// The web terminal service's screen replies (see terminal_screen.hpp).

#include "host-sim/src/web/terminal_screen.hpp"

#include <boost/json/array.hpp>

#include <fmt/format.h>

namespace hostsim::web::terminal {

namespace bj = boost::json;

const ScreenField* Screen::field(std::string_view id) const {
    for (const auto& f : input)
        if (f.id == id) return &f;
    return nullptr;
}

std::string ffw_text(std::uint16_t ffw) { return fmt::format("{:04X}", ffw); }

bj::object screen_reply(const Screen& screen, bool in_progress) {
    bj::array output;
    for (const auto& t : screen.output)
        output.push_back(bj::object{{"dta", t.text}, {"atr", t.atr}, {"col", t.col}, {"lin", t.lin}});
    bj::array input;
    for (const auto& f : screen.input) {
        input.push_back(bj::object{{"id", f.id}, {"dta", f.dta}, {"ffw", ffw_text(f.ffw)}, {"atr", f.atr},
                                   {"col", f.col}, {"lin", f.lin}, {"len", f.len}});
    }
    bj::array keys;
    for (const auto& k : screen.keys) {
        keys.push_back(bj::object{{"id", k.id}, {"text", k.text}, {"atr", kBlue}, {"col", k.col}, {"lin", k.lin},
                                  {"len", static_cast<int>(k.id.size() + 1 + k.text.size())}});
    }
    bj::array message;
    for (const auto& m : screen.messages) message.push_back(bj::object{{"text", m}});
    bj::object reply{{"width", screen.width}, {"height", screen.height}, {"errLin", screen.err_lin},
                     {"csrCol", screen.csr_col}, {"csrLin", screen.csr_lin}, {"output", std::move(output)},
                     {"input", std::move(input)}, {"keys", std::move(keys)},
                     {"settings", bj::object{{"showOptionSeparator", "="}}}, {"message", std::move(message)}};
    if (screen.focus > 0) reply["focus"] = screen.focus;
    if (in_progress) reply["status"] = "-1";
    return reply;
}

std::optional<Malformation> malformation_named(std::string_view name) {
    if (name == "negative-cursor") return Malformation::NegativeCursor;
    if (name == "fractional-cursor") return Malformation::FractionalCursor;
    if (name == "field-without-id") return Malformation::FieldWithoutId;
    if (name == "number-for-text") return Malformation::NumberForText;
    if (name == "missing-width") return Malformation::MissingWidth;
    return std::nullopt;
}

void malform(bj::object& reply, Malformation malformation) {
    auto first_field = [&]() -> bj::object* {
        auto* input = reply.if_contains("input");
        if (!input || !input->is_array() || input->as_array().empty()) return nullptr;
        return input->as_array().front().if_object();
    };
    switch (malformation) {
        case Malformation::None: break;
        case Malformation::NegativeCursor: reply["csrCol"] = -1; break;
        case Malformation::FractionalCursor: reply["csrCol"] = 2.5; break;
        case Malformation::FieldWithoutId:
            if (auto* f = first_field()) f->erase("id");
            break;
        case Malformation::NumberForText:
            if (auto* f = first_field()) (*f)["dta"] = 12345;
            break;
        case Malformation::MissingWidth: reply.erase("width"); break;
    }
}

}  // namespace hostsim::web::terminal
