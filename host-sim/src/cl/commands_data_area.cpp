// Data area commands: CRTDTAARA, CHGDTAARA and DLTDTAARA (*CHAR, *DEC and
// *LGL data areas; QTEMP for the job's own, such as RETURNCODE).

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/state/object_model.hpp"

#include <fmt/format.h>

#include <charconv>

namespace hostsim::cl {
namespace {

// Creates, changes and deletes data areas on behalf of a job's CL commands. The handlers all parse
// DTAARA through area_name, work on the shared object state in ctx.host.state, and report through
// ctx.complete or ctx.fail. Creation settles on one target library and fills in a whole record
// before storing it. Change and delete must first locate the library that holds the object, and
// then use that result rather than the qualifier as typed.
constexpr int kMaxCharLength = 2000;

// Gives a number only when from_chars reads the text to its end: "12" yields 12, while "12A", ""
// and a value too large for int yield nothing.
std::optional<int> number(const std::string& text) {
    int n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

// DTAARA(LIB/NAME) or DTAARA(LIB/NAME (start length)).
struct AreaName {
    QualifiedName name;
    // The start position counts from 1. Both numbers are stored as parsed; chgdtaara compares them
    // with the area's length.
    std::optional<std::pair<int, int>> substring;
};

std::optional<AreaName> area_name(CommandContext& ctx) {
    const Value* v = ctx.value("DTAARA");
    if (!v) return std::nullopt;
    AreaName out;
    std::string text = value_text(*v);
    // A two-item list means a name followed by a nested (start length) list, so (LIB/A (3 4))
    // gives the text LIB/A and the pair 3, 4.
    if (v->kind == Value::Kind::List && v->items.size() == 2) {
        text = value_text(v->items[0]);
        const auto& sub = v->items[1];
        if (sub.kind != Value::Kind::List || sub.items.size() != 2) return std::nullopt;
        auto start = number(value_text(sub.items[0]));
        auto length = number(value_text(sub.items[1]));
        if (!start || !length) return std::nullopt;
        out.substring = std::make_pair(*start, *length);
    }
    // "LIB/A" splits into library LIB and name A, while a plain "A" is given *LIBL.
    auto slash = text.find('/');
    out.name = slash == std::string::npos ? QualifiedName{"*LIBL", text}
                                          : QualifiedName{text.substr(0, slash), text.substr(slash + 1)};
    if (!valid_name(out.name.name)) return std::nullopt;
    return out;
}

bool crtdtaara(CommandContext& ctx) {
    auto name = area_name(ctx);
    if (!name) return ctx.fail("CPD0084", "Value for parameter DTAARA not valid.");
    state::DataAreaInfo info;
    info.type = ctx.text("TYPE");
    std::vector<std::string> len;
    if (const Value* v = ctx.value("LEN")) {
        if (v->kind == Value::Kind::List) {
            for (const auto& i : v->items) len.push_back(value_text(i));
        } else {
            len.push_back(v->text);
        }
    }
    if (info.type == "*CHAR") {
        // An unreadable length becomes -1, so the range test below rejects it along with zero and
        // negative lengths.
        info.length = len.empty() ? 32 : number(len[0]).value_or(-1);
        if (info.length < 1 || info.length > kMaxCharLength)
            return ctx.fail("CPD0084", "Value for parameter LEN not valid.");
    } else if (info.type == "*DEC") {
        info.length = len.empty() ? 15 : number(len[0]).value_or(-1);
        // Decimals default to 5 only when LEN gives nothing at all: no LEN means 15,5, LEN(7)
        // means 7,0 and LEN(7 2) means 7,2. Decimals are part of the length, so LEN(5 6) is
        // refused.
        info.decimals = len.size() < 2 ? (len.empty() ? 5 : 0) : number(len[1]).value_or(-1);
        if (info.length < 1 || info.length > 24 || info.decimals < 0 || info.decimals > info.length) {
            return ctx.fail("CPD0084", "Value for parameter LEN not valid.");
        }
    } else if (info.type == "*LGL") {
        info.length = 1;
    } else {
        return ctx.fail("CPD0084", fmt::format("Value '{}' for parameter TYPE not valid.", info.type));
    }
    info.value = ctx.text("VALUE", info.type == "*CHAR" ? "" : "0");
    info.text = ctx.text("TEXT");
    if (info.text == "*BLANK") info.text.clear();
    // A new object needs one definite library, so *LIBL, which area_name also supplies for an
    // unqualified name, becomes *CURLIB here.
    auto library = target_library(ctx.job, name->name.library == "*LIBL" ? "*CURLIB" : name->name.library);
    auto status = state::create_data_area(*ctx.host.state, library, name->name.name, info);
    if (status == state::Status::LibraryNotFound) {
        return ctx.fail("CPF2110", fmt::format("Library {} not found.", shown(library)));
    }
    if (status != state::Status::Ok) {
        return ctx.fail("CPF1023", fmt::format("Data area {} exists in {}.", name->name.name, shown(library)));
    }
    ctx.complete("CPC0904", fmt::format("Data area {} created in library {}.", name->name.name, shown(library)));
    return true;
}

bool chgdtaara(CommandContext& ctx) {
    auto name = area_name(ctx);
    if (!name) return ctx.fail("CPD0084", "Value for parameter DTAARA not valid.");
    auto key = locate(ctx.host, ctx.job, name->name.library, name->name.name, "*DTAARA");
    std::optional<state::DataAreaInfo> area;
    if (key) area = state::data_area(*ctx.host.state, *key, name->name.name);
    // The area stays empty when no library was located, so this one test covers both cases and
    // lets the code below dereference key.
    if (!area) {
        return ctx.fail("CPF1015", fmt::format("Data area {} in {} not found.", name->name.name, name->name.library));
    }
    auto value = ctx.text("VALUE");
    if (area->type == "*CHAR") {
        std::string whole = area->value;
        // Pads the stored value to the declared length first, so that the replace further down has
        // characters to overwrite at every position in range.
        whole.resize(static_cast<std::size_t>(area->length), ' ');
        // Without a substring the whole area is the target, starting at 1.
        auto [start, length] = name->substring.value_or(std::make_pair(1, area->length));
        if (start < 1 || length < 1 || start - 1 + length > area->length) {
            return ctx.fail("CPF1089", "Substring specified for data area not valid.");
        }
        // Pads or cuts the new text to exactly the target length, which keeps the total width
        // unchanged. With "ABCDEFGHIJ" and (3 4), the value XY becomes "XY  " and the area "ABXY
        // GHIJ".
        value.resize(static_cast<std::size_t>(length), ' ');
        whole.replace(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length), value);
        value = whole;
    }
    state::change_data_area(*ctx.host.state, *key, name->name.name, value);
    ctx.complete("CPC0906", fmt::format("Data area {} in {} changed.", name->name.name, shown(*key)));
    return true;
}

bool dltdtaara(CommandContext& ctx) {
    auto name = area_name(ctx);
    if (!name) return ctx.fail("CPD0084", "Value for parameter DTAARA not valid.");
    auto key = locate(ctx.host, ctx.job, name->name.library, name->name.name, "*DTAARA");
    // The key test comes first because the delete dereferences it; a failed lookup and a failed
    // delete give the same message.
    if (!key || state::delete_object(*ctx.host.state, *key, name->name.name, "*DTAARA") != state::Status::Ok) {
        return ctx.fail("CPF2105",
                        fmt::format("Object {} in {} type *DTAARA not found.", name->name.name, name->name.library));
    }
    ctx.complete("CPC2191", fmt::format("Object {} in {} type *DTAARA deleted.", name->name.name, shown(*key)));
    return true;
}

const CommandRegistrar crtdtaara_command{
    {"CRTDTAARA", {{"DTAARA", true}, {"TYPE", true}, {"LEN"}, {"VALUE"}, {"RMTDTAARA"}, {"TEXT"}, {"AUT"}}, crtdtaara}};
const CommandRegistrar chgdtaara_command{{"CHGDTAARA", {{"DTAARA", true}, {"VALUE", true}}, chgdtaara}};
const CommandRegistrar dltdtaara_command{{"DLTDTAARA", {{"DTAARA", true}}, dltdtaara}};

}  // namespace
}  // namespace hostsim::cl
