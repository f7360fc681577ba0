// The native session's value reads with its debug connection cut at many
// points: an ILE CL frame's Locals (one monitor per variable, each read
// after the one before), hover and console evaluations, and a long value
// read whole in chunks (`zezuz/readValue`) after a Watch evaluation or a
// Locals read, with another exchange with the host between its first
// chunk and the rest. What the client was answered is compared with what
// host-sim holds: a value answered is the host's, and a value read to its
// end is the host's whole value; a read cut midway is never answered as
// complete.
//
// The sweep's rounds and cut points: zoredidaruv/tests/cut/sweep.hpp.

#include "zoredidaruv/tests/cut/sweep.hpp"
#include "zoredidaruv/tests/variables/cl_model.hpp"

namespace debug_values_cut_test {
namespace {

using namespace debug_cut;

// LONG's text: 2,000 characters, more than a row shows and as many as a
// monitor receipt's text holds (4,096 bytes of UTF-16).
std::string long_text() {
    std::string text;
    for (int i = 0; text.size() < 2000; ++i) text += "value" + std::to_string(i) + ";";
    text.resize(2000);
    return text;
}

// DBGLIB/VALS: QTY (7 at the entry stop) and the long LONG; and cl_model's
// DBGLIB/CLVARS, an ILE CL program whose names come from its module's
// dumped variables.
json::object values_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger value cut tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "VALS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "VALS",
       "pcml": "<pcml version=\"6.0\"><program name=\"VALS\" path=\"/QSYS.LIB/DBGLIB.LIB/VALS.PGM\"></program></pcml>",
       "views": [{"id": "VALS.SRC", "kind": "SOURCE", "main": true, "lines": ["qty = 7;", "qty += 1;", "return;"]}],
       "procedures": [{"name": "VALS", "view": 0,
         "variables": [{"name": "QTY", "type": "INT4", "value": "7"}, {"name": "LONG", "type": "CHAR", "length": 2000}],
         "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1}, {"line": 3, "return": true}]}]}]}
  ]
})JSON";
    auto model = json::parse(text).as_object();
    auto cl = debug_cl_programs::cl_model();
    for (auto& program : cl["programs"].as_array())
        if (program.at("name") == "CLVARS") model["programs"].as_array().push_back(program);
    auto& variables = model["programs"].as_array()[0].as_object()["modules"].as_array()[0].as_object()["procedures"]
                          .as_array()[0].as_object()["variables"].as_array();
    variables[1].as_object()["value"] = long_text();
    return model;
}

const Target kClTarget{"DBGLIB/CLVARS", "CLVARS.SRC", {"&NAME", "&COUNT", "&FLAG"}};

// The CL Locals answered hold the host's three values.
std::string cl_locals_agree(const Answer& a, const Held& h) {
    if (!a.success()) return {};
    const auto rows = a.response->at("body").at("variables").as_array().size();
    if (rows != 3) return "CL Locals answered with " + std::to_string(rows) + " rows of 3";
    for (const auto& name : kClTarget.expressions) {
        const auto held = h.values.find(name);
        if (held == h.values.end() || value_in(*a.response, name) != held->second)
            return "CL Locals answered " + name + " other than the host holds";
    }
    return {};
}

// An evaluation answered holds the host's QTY.
std::string evaluation_agrees(const Answer& a, const Held& h) {
    if (!a.success()) return {};
    const auto& result = a.response->at("body").at("result");
    if (!result.is_string() || std::optional<std::string>(result.as_string()) != h.qty)
        return "an evaluation answered other than the host holds";
    return {};
}

std::pair<std::string, json::object> evaluation(const Stop& stop, const char* expression, const char* context) {
    return {"evaluate", json::object{{"expression", expression}, {"context", context}, {"frameId", stop.frame}}};
}

// The chunks read of LONG, in order: each read where the one before ended,
// and a read that reached its end holds the host's whole value.
struct Chunks {
    std::string text;
    bool whole = false;
    std::string why;
};
Chunks chunks_of(const Answer& a) {
    Chunks chunks;
    for (const auto& m : a.seen) {
        if (m.at("type") != "response" || m.at("command") != "zezuz/readValue" || !m.at("success").as_bool()) continue;
        const auto& body = m.at("body").as_object();
        if (chunks.whole || body.at("offset").to_number<std::uint64_t>() != chunks.text.size()) {
            chunks.why = "a chunk answered at another offset than the read had reached";
            return chunks;
        }
        chunks.text += body.at("text").as_string();
        if (body.at("nextOffset").to_number<std::uint64_t>() != chunks.text.size())
            chunks.why = "a chunk whose next offset is not where it ends";
        if (body.at("eof").as_bool()) {
            chunks.whole = true;
            if (body.at("totalBytes").to_number<std::uint64_t>() != chunks.text.size())
                chunks.why = "a value read to its end of another length than its total";
        }
    }
    return chunks;
}

std::string chunks_agree(const Answer& a, const Held& h) {
    const auto chunks = chunks_of(a);
    if (!chunks.why.empty()) return chunks.why;
    if (!chunks.whole) return {};
    const auto held = h.values.find("LONG");
    if (held == h.values.end() || chunks.text != held->second)
        return "a value read whole (" + std::to_string(chunks.text.size()) + " bytes) that is not the host's";
    return {};
}

std::string read_whole(const Answer& a, const Held&) {
    return chunks_of(a).whole ? "" : "the value was not read to its end";
}

// Reads the value the selection names in chunks of 700 bytes: the first,
// then an evaluation of QTY (an exchange with the host a cut may end), then
// the rest, until its end or a chunk that fails.
std::function<void(NativeSession&, const Stop&, Answer&)> read_in_chunks(
    std::function<json::object(const Stop&)> selection) {
    return [selection](NativeSession& s, const Stop& stop, Answer& answer) {
        if (!answer.success()) return;
        auto chunk = ask(s, answer, "zezuz/readValue",
                         {{"contractVersion", 1}, {"selection", selection(stop)}, {"offset", 0}, {"maxBytes", 700}});
        (void)ask(s, answer, "evaluate", evaluation(stop, "QTY", "watch").second);
        while (chunk && chunk->at("success").as_bool() && !chunk->at("body").at("eof").as_bool()) {
            const auto& body = chunk->at("body").as_object();
            chunk = ask(s, answer, "zezuz/readValue",
                        {{"contractVersion", 1},
                         {"valueReference", body.at("valueReference")},
                         {"offset", body.at("nextOffset")},
                         {"maxBytes", 700}});
        }
    };
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {.name = "CL Locals read",
         .prepare = [](NativeSession&, Stop&) {},
         .request =
             [](const Stop& stop) {
                 return std::pair{std::string("variables"), json::object{{"variablesReference", stop.locals}}};
             },
         .check = cl_locals_agree,
         .target = kClTarget},
        {.name = "hover evaluation",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop& stop) { return evaluation(stop, "QTY", "hover"); },
         .check = evaluation_agrees},
        {.name = "console evaluation",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop& stop) { return evaluation(stop, "QTY", "repl"); },
         .check = evaluation_agrees},
        {.name = "Watch value read in chunks",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop& stop) { return evaluation(stop, "LONG", "watch"); },
         .check = chunks_agree,
         .follow = read_in_chunks([](const Stop&) { return json::object{{"watchExpression", "LONG"}}; }),
         .plain = read_whole},
        {.name = "Locals value read in chunks",
         .prepare = [](NativeSession&, Stop&) {},
         .request =
             [](const Stop& stop) {
                 return std::pair{std::string("variables"), json::object{{"variablesReference", stop.locals}}};
             },
         .check = chunks_agree,
         .follow = read_in_chunks([](const Stop& stop) {
             return json::object{{"containerReference", stop.locals}, {"name", "LONG"}};
         }),
         .plain = read_whole},
    };
    return list;
}

class NativeValuesCut : public CutSweep {
protected:
    NativeValuesCut() : CutSweep(values_model(), Target{"DBGLIB/VALS", "VALS.SRC", {"QTY", "LONG"}}) {}
};

TEST_P(NativeValuesCut, EveryCutLeavesTheValuesAsTheHostHoldsThem) { sweep(operations().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Operations, NativeValuesCut, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(operations().at(info.param).name);
                         });

}  // namespace
}  // namespace debug_values_cut_test
