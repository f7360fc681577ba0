/*
 * Supplies the parts of a start-up test in the order they are used: a JSON model for the simulated
 * host, connection settings for the running host, and runtime services to hand to the start-up
 * code. Within the services the engine has to be made first, because that call stores the target
 * from which the later call builds the source registry, and it returns the engine the later call
 * casts back. Counters in the services and frame counts read from the simulator then show how far
 * a start went.
 */
#pragma once
// What the start-up tests share: host-sim with a small program model (typed
// entry parameters, a program without parameters, OPM programs, a service
// program and a job that runs one of them), connection settings for it, and
// doubles of the native engine and of the runtime-state builder, which check
// the Started receipt as the engine does and build a runtime state over the
// channel.

#include "zoredidaruv/tests/owner/host_support.hpp"
#include "zoredidaruv/tests/owner/runtime_double.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/services.hpp"
#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/parse.hpp>

#include <atomic>
#include <string>

namespace owner_startup {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;
namespace native = dbg::dap::native;
namespace runtime = native::runtime;

// A program with six typed entry parameters (character, varying character in
// `varchar_ccsid`, 2- and 4-byte integers, packed and zoned decimals).
inline json::value typed_program(const std::string& name, int varchar_ccsid) {
    // This PCML and the variables in the model below describe the same six parameters and have to
    // be changed together. For example, PNOTE has length 6 and varlength 2 here, and length 6 and
    // prefix 2 there. The CCSID stands only here.
    const std::string pcml =
        "<pcml version=\"6.0\"><program name=\"" + name + "\" path=\"/QSYS.LIB/DBGLIB.LIB/" + name +
        ".PGM\"><data name=\"PNAME\" type=\"char\" length=\"4\" usage=\"input\"/><data name=\"PNOTE\" "
        "type=\"varchar\" length=\"6\" varlength=\"2\" ccsid=\"" + std::to_string(varchar_ccsid) +
        "\" usage=\"input\"/><data name=\"PSMALL\" type=\"int\" length=\"2\" precision=\"15\" "
        "usage=\"input\"/><data name=\"PCOUNT\" type=\"int\" length=\"4\" precision=\"31\" "
        "usage=\"input\"/><data name=\"PQTY\" type=\"packed\" length=\"7\" precision=\"2\" "
        "usage=\"input\"/><data name=\"PZONE\" type=\"zoned\" length=\"5\" precision=\"0\" "
        "usage=\"input\"/></program></pcml>";
    // The template has no program name, module name, view id or PCML; they are filled in after
    // parsing. Adding the PCML as a finished string also avoids escaping its quotes a second time.
    auto program = json::parse(R"({"library": "DBGLIB", "attribute": "RPGLE", "minParameters": 6, "maxParameters": 6,
     "modules": [{"views": [{"kind": "SOURCE", "main": true, "lines": ["start", "end"]}],
       "procedures": [{"parameters": ["PNAME", "PNOTE", "PSMALL", "PCOUNT", "PQTY", "PZONE"],
         "variables": [{"name": "PNAME", "type": "CHAR", "length": 4},
                       {"name": "PNOTE", "type": "VARCHAR", "length": 6, "prefix": 2},
                       {"name": "PSMALL", "type": "INT2"}, {"name": "PCOUNT", "type": "INT4"},
                       {"name": "PQTY", "type": "PACKED", "digits": 7, "scale": 2},
                       {"name": "PZONE", "type": "ZONED", "digits": 5, "scale": 0}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]})");
    program.as_object()["name"] = name;
    // This has to be a reference, so that the edits land in the program that is returned and not
    // in a copy.
    auto& module = program.at("modules").as_array()[0].as_object();
    module["name"] = name;
    module["pcml"] = pcml;
    module["views"].as_array()[0].as_object()["id"] = name + ".SRC";
    module["procedures"].as_array()[0].as_object()["name"] = name;
    return program;
}

inline json::object startup_model() {
    // COUNTER and NOPARM carry PCML, with one parameter and with an empty program element, while
    // the OPM programs, LOOPER and TOOLS have none. LOOPER has no returning statement and its last
    // one jumps back, so a job running it stays available for an attach. Both jobs name LOOPER,
    // but OLDJOB is marked as not active. The raw string leaves the backslashes in the PCML for
    // the JSON parser.
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger start-up tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "COUNTER", "attribute": "RPGLE", "minParameters": 1, "maxParameters": 1,
     "modules": [{"name": "COUNTER",
       "pcml": "<pcml version=\"6.0\"><program name=\"COUNTER\" path=\"/QSYS.LIB/DBGLIB.LIB/COUNTER.PGM\"><data name=\"PCOUNT\" type=\"int\" length=\"4\" precision=\"31\" usage=\"input\"/></program></pcml>",
       "views": [{"id": "COUNTER.SRC", "kind": "SOURCE", "main": true, "lines": ["start", "end"]}],
       "procedures": [{"name": "COUNTER", "parameters": ["PCOUNT"], "variables": [{"name": "PCOUNT", "type": "INT4"}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "NOPARM", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "NOPARM",
       "pcml": "<pcml version=\"6.0\"><program name=\"NOPARM\" path=\"/QSYS.LIB/DBGLIB.LIB/NOPARM.PGM\"></program></pcml>",
       "views": [{"id": "NOPARM.SRC", "kind": "SOURCE", "main": true, "lines": ["start", "end"]}],
       "procedures": [{"name": "NOPARM", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "OPMRPG", "model": "OPM", "attribute": "RPG", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "OPMRPG", "views": [{"id": "OPMRPG.SRC", "kind": "SOURCE", "lines": ["C RETRN"]}],
       "procedures": [{"name": "OPMRPG", "statements": [{"line": 1, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "CLPGM", "model": "OPM", "attribute": "CLP", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CLPGM", "views": [{"id": "CLPGM.SRC", "kind": "SOURCE", "lines": ["PGM", "ENDPGM"]}],
       "procedures": [{"name": "CLPGM", "statements": [{"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "LOOPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOPER",
       "views": [{"id": "LOOPER.SRC", "kind": "SOURCE", "main": true, "lines": ["loop:", "  wait", "  goto loop"]}],
       "procedures": [{"name": "LOOPER",
         "statements": [{"line": 1}, {"line": 2, "run": 50}, {"line": 3, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "TOOLS", "type": "*SRVPGM", "attribute": "RPGLE",
     "modules": [{"name": "TOOLS", "views": [{"id": "TOOLS.SRC", "kind": "SOURCE", "lines": ["a", "b"]}],
       "procedures": [{"name": "TOOL", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "LOOPJOB", "program": "DBGLIB/LOOPER", "ccsid": 37},
    {"number": "123457", "user": "TESTUSER", "name": "OLDJOB", "program": "DBGLIB/LOOPER", "active": false}
  ]
})JSON";
    auto model = json::parse(text).as_object();
    // The two programs differ only in name and in the CCSID of PNOTE, 37 against 273, so a
    // difference between their results comes from the character conversion.
    model["programs"].as_array().push_back(typed_program("TYPED", 37));
    model["programs"].as_array().push_back(typed_program("TYPEDDE", 273));
    return model;
}

// The record the runtime keeps of a Started receipt.
class EngineDouble final : public runtime::NativeEngine {
public:
    explicit EngineDouble(dbg::protocol::StartedEvent started) : started(std::move(started)) {}
    // Kept whole, because build_runtime_state takes the job from it later.
    dbg::protocol::StartedEvent started;
};

// The engine's checks of the receipt, and a runtime state over the channel.
class RuntimeServicesDouble final : public runtime::NativeRuntimeServices {
public:
    // Counted on entry, so an attempt that is refused counts too. Both counters are atomic and can
    // be read while another thread is in these calls.
    std::atomic<int> engines{0};
    std::atomic<int> runtimes{0};

    dbg::Result<std::unique_ptr<runtime::NativeEngine>> new_native_engine(runtime::EngineRequest request) override {
        ++engines;
        // The receipt is a variant; a different alternative gives a null pointer and is refused
        // together with a negative receipt or one that carries a message.
        auto* started = std::get_if<dbg::protocol::StartedEvent>(&request.started_receipt);
        if (!started || !started->affirmative || started->message)
            return std::unexpected(dbg::protocol_error("native engine requires its exact affirmative owned Started receipt"));
        // Library, program and kind have to equal the target. The job is compared only when the
        // request expects one; otherwise whichever job the receipt names is accepted.
        const bool same = started->library == request.target.library && started->program == request.target.program &&
                          started->program_kind == request.target.kind &&
                          (!request.expected_job || started->job == *request.expected_job);
        if (!same) return std::unexpected(dbg::protocol_error("native engine Started identity mismatch"));
        // Stored only after both checks have passed, so a refused receipt leaves the earlier
        // target in place.
        target = request.target;
        // Moves the receipt out of the request, so `started` must not be read after this.
        return std::make_unique<EngineDouble>(std::move(*started));
    }

    dbg::Result<std::unique_ptr<runtime::NativeRuntimeState>> build_runtime_state(
        dbg::server::channel::NativeChannel channel, std::unique_ptr<runtime::NativeEngine> engine) override {
        ++runtimes;
        auto state = std::make_unique<runtime::NativeRuntimeState>();
        // The cast is unchecked: the engine has to be one that new_native_engine above has made.
        // The engine is owned by this call and ends with it, so the job is copied into the state.
        const auto& started = static_cast<EngineDouble&>(*engine).started;
        state->target_job = started.job;
        // The state has to be taken before the next line moves the channel away.
        state->channel_state = channel.state();
        state->channel.emplace(std::move(channel));
        // The names are checked again here, and a refusal is returned as the error of the whole
        // call.
        auto sources = native::sources::new_compiled_sources(target.library, target.program, target.kind);
        if (!sources) return std::unexpected(std::move(sources).error());
        state->sources = std::move(*sources);
        state->behaviour = std::make_shared<owner_doubles::RuntimeDouble>();
        return state;
    }

private:
    // Carries the target from new_native_engine to build_runtime_state, so one object serves one
    // start at a time.
    native::startup::StartTarget target;
};

// Settings for the test user on `host`, with the native-execution grant and
// the provider double.
inline dbg::DebuggerConnectionSettings settings_for(const owner_host::Host& host,
                                                    std::shared_ptr<owner_host::ProviderLog> log) {
    auto settings = dbg::build_settings(host.context, host.sim->port("command"), host.sim->port("debughub"));
    EXPECT_TRUE(settings) << settings.error().display();
    // Without the grant prepare_launch_state refuses the launch before it looks at anything else.
    settings->native_execution = true;
    // The log is shared with the factory, so a test that keeps its own pointer can read what the
    // provider recorded.
    settings->metadata_provider = std::make_shared<owner_host::TestProviderFactory>(std::move(log));
    return *settings;
}

// Asks the simulator for one report by sending its key with the value true. A failed request marks
// the test as failed but still returns an empty object, since the ASSERT macros cannot be used in
// a function that returns a value.
inline boost::json::object report(hostsim::testing::HostSim& sim, const char* key) {
    auto r = sim.control({{key, true}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : boost::json::object{};
}

// How many frames of `kind` the debug server received, over all sessions.
inline std::uint64_t frames_received(hostsim::testing::HostSim& sim, std::uint32_t kind) {
    auto frames = report(sim, "debugFrames");
    // The counts of a session are keyed by the frame kind in decimal text. If one session has 2
    // under "5", a second has 1 and a third has no such key, kind 5 gives 3. A report without a
    // session array gives 0, so a failed report looks like no frames apart from the failure
    // already recorded.
    std::uint64_t count = 0;
    if (const auto* sessions = frames.if_contains("sessions"); sessions && sessions->is_array())
        for (const auto& session : sessions->as_array())
            if (const auto* n = session.at("counts").as_object().if_contains(std::to_string(kind)))
                count += n->to_number<std::uint64_t>();
    return count;
}

}  // namespace owner_startup
