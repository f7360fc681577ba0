// The installed applications' SDK commands as a page meets them: the
// program assembled on the real GTK shell under an X server of the test's
// own, its shell view loading a page that plays the applications' runtime
// (it stamps the id of the application it runs for, as the worker host
// does) and calls through `window.quovanta.invoke`, events heard through
// `window.quovanta.listen`. The fixture applications are packages in the
// local applications folder, discovered as the desktop discovers them; the
// main one ships `lumevard`, the example application's native process.
// HTTP goes to host-sim's web server, started as its own process. The
// applications' workers run in their own origins through the worker host,
// as in the main window, and call through the SDK's own modules.

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/packages/application/roots.hpp"
#include "desktop/src/sdk/http.hpp"
#include "desktop/tests/app_views/page_script.hpp"
#include "desktop/tests/shell/loopback_proxy.hpp"
#include "desktop/tests/shell/sdk_support.hpp"

#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/x_display.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/runtime.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

// LeakSanitizer looks this hook up by its unmangled name, hence extern "C", and reads one
// suppression per line. Each pattern names a shared library: a leak whose allocation stack passes
// through it is left out of the report, while leaks elsewhere still fail the run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace quovanta::testing {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace platform::webview;
using platform::testing::pump_until;

// Registered during static initialization, before RUN_ALL_TESTS, because googletest sets up global
// environments ahead of any suite and SetUpTestSuite below already creates a GTK shell, which
// needs the display. googletest owns and deletes the object; the pointer itself is not read, hence
// maybe_unused.
[[maybe_unused]] auto* const display = ::testing::AddGlobalTestEnvironment(new platform::testing::XDisplay);

// The page of the program's origin that stands in for the applications'
// runtime: `call(id, command, args)` answers {answer} or {refused}, the
// events of programs and terminals are kept as they come.
constexpr std::string_view kRuntimePage = R"html(<!doctype html><html><head><script>
window.events = [];
for (const name of ['application://terminal', 'application://process'])
  window.quovanta.listen(name, payload => window.events.push({event: name, payload}));
window.call = async (id, command, args) => {
  try { return {answer: await window.quovanta.invoke(command, Object.assign({applicationId: id}, args || {}))}; }
  catch (e) { return {refused: String(e)}; }
};
window.bytes = text => Array.from(new TextEncoder().encode(text));
window.output = (event, key, id) => new TextDecoder().decode(new Uint8Array(window.events
  .filter(e => e.event === event && e.payload[key] === id && Array.isArray(e.payload.data))
  .flatMap(e => e.payload.data)));
window.until = async test => { while (!test()) await new Promise(r => setTimeout(r, 20)); };
// The applications' workers, each in its application's origin through the
// worker host, their SDK requests relayed to the bridge with their id; and
// `inWorker(id, op, arg)` runs one of the worker's operations there.
const workerCode = `
const origin = self.origin;
const waiting = new Map();
let next = 0;
const sdk = Promise.all(['runtime', 'fs', 'http'].map((name) => import(origin + '/sdk/' + name + '.js'))).then((modules) => {
  modules[0].initializeRuntime((method, payload) => new Promise((resolve, reject) => {
    const id = ++next; waiting.set(id, {resolve, reject}); self.postMessage({host: id, method, payload});
  }));
  return modules;
});
const fnv = (bytes) => { let h = 0x811c9dc5; for (let i = 0; i < bytes.length; ++i) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0; return h; };
const summary = (bytes) => ({size: bytes.length, fnv: fnv(bytes)});
const operations = {
  text: async ([, fs], path) => summary(new TextEncoder().encode(await fs.readText(path))),
  bytes: async ([, , http], url) => { const r = await http.get(url); return {status: r.status, ...summary(new Uint8Array(await r.arrayBuffer()))}; },
  alphabet: async ([, , http], url) => { const b = new Uint8Array(await (await http.get(url)).arrayBuffer());
    return {size: b.length, alphabet: b.every((c, i) => c === 97 + i % 26)}; },
  fetch: async (modules, url) => { const r = await fetch(url); return {status: r.status, ...summary(new Uint8Array(await r.arrayBuffer()))}; },
};
self.onmessage = async ({data}) => {
  if (data.reply !== undefined) {
    const w = waiting.get(data.reply); waiting.delete(data.reply);
    return 'error' in data ? w.reject(new Error(data.error)) : w.resolve(data.answer);
  }
  const modules = await sdk;
  try { self.postMessage({done: data.run, result: await operations[data.op](modules, data.arg)}); }
  catch (e) { self.postMessage({done: data.run, result: {refused: e instanceof TypeError ? 'TypeError' : e.message}}); }
};`;
const commands = {'fs.readText': 'application_fs_read_text', 'http.request': 'application_http_request'};
const workers = new Map();
let runs = 0;
window.startWorker = (id) => workers.get(id) || workers.set(id, new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.onload = () => {
    const channel = new MessageChannel();
    const port = channel.port1;
    const done = new Map();
    port.onmessage = async ({data: {kind, data}}) => {
      if (kind !== 'message') return;
      if (data.done !== undefined) { done.get(data.done)(data.result); return; }
      try { port.postMessage({reply: data.host, answer: await window.quovanta.invoke(commands[data.method],
                                                                                   {applicationId: id, request: data.payload})}); }
      catch (e) { port.postMessage({reply: data.host, error: String(e)}); }
    };
    frame.contentWindow.postMessage({type: 'quovanta.runtime.start', name: 'quovanta:' + id, code: workerCode},
                                    'quovanta-ui://' + id, [channel.port2]);
    resolve({port, done});
  };
  frame.src = 'quovanta-ui://' + id + '/sdk/worker-host.html';
  document.body.append(frame);
})).get(id);
window.inWorker = async (id, op, arg) => {
  const {port, done} = await window.startWorker(id);
  const run = ++runs;
  return new Promise((resolve) => { done.set(run, resolve); port.postMessage({run, op, arg}); });
};
window.exitOf = (event, key, id) => {
  const e = window.events.find(e => e.event === event && e.payload[key] === id && e.payload.kind === 'exit');
  return e ? e.payload.code : undefined;
};
</script></head><body>runtime</body></html>)html";

// An installed application's own page, on the applications' scheme.
constexpr std::string_view kApplicationPage = "<!doctype html><html><head></head><body>application</body></html>";

constexpr std::string_view kFixture = "dev.quovanta.examples.bridge";
constexpr std::string_view kVault = "dev.quovanta.examples.vault";
constexpr std::string_view kBare = "dev.quovanta.examples.bare";

// The text is written by its length and in binary mode, so NUL bytes and "\r\n" reach the disk
// unchanged, as the large-text test needs. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and can be read at once.
void write(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const stdfs::path& path) {
    auto bytes = base::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// An application package in the local applications folder: the example
// application's page and `lumevard` in dist/bin, a program that waits for
// the stop line on its input beside it, and a manifest with these
// permissions.
void install_package(std::string_view id, const std::vector<std::string>& permissions) {
    // Resolved through the program's own function, so the package lands in the same folder that
    // the Program constructor later scans. The environment variables must already point into the
    // private home when this runs.
    const auto applications = application::local_applications_dir();
    ASSERT_TRUE(applications) << applications.error();
    const stdfs::path folder = *applications / std::string(id);
    const stdfs::path examples = base::testing::build_path(EXAMPLES_PACKAGE_ROOT);
    stdfs::create_directories(folder / "dist" / "bin");
    stdfs::copy_file(examples / "dev.quovanta.examples/dist/index.html", folder / "dist/index.html");
    // copy_file carries the file's permissions along with its contents, so lumevard stays
    // executable without a chmod of its own.
    stdfs::copy_file(examples / "dev.quovanta.examples/dist/bin/lumevard", folder / "dist/bin/lumevard");
    // The script prints one line, which proves that it started, and then blocks in `read` until a
    // line or the end of its input arrives. It therefore keeps running until somebody stops it. A
    // file written through a stream has no execute permission, so the chmod that follows is needed
    // before it can be run.
    write(folder / "dist/bin/idle", "#!/bin/sh\necho idling\nread -r line\n");
    ::chmod((folder / "dist/bin/idle").c_str(), 0755);
    // An empty list gives an empty array rather than a missing member, so kBare's manifest states
    // its lack of permissions explicitly.
    json::array granted;
    for (const auto& p : permissions) granted.emplace_back(p);
    json::object manifest{{"manifestVersion", 1},          {"id", id},
                          {"name", std::string(id)},       {"version", "0.1.0"},
                          {"publisher", "Quovanta tests"}, {"engines", json::object{{"quovanta", "*"}}},
                          {"main", "./dist/index.html"},   {"permissions", granted},
                          {"contributes", json::object{}}};
    write(folder / "quovanta.package.json", json::serialize(manifest));
}

// Declared ahead of its definition because the scheme handler needs a pointer to the current
// Program. The handler is given to the shell once for the suite and outlives each Program, so it
// cannot capture one.
struct Program;
// The program whose applications' scheme the shell serves, while one runs.
Program* serving = nullptr;

// The program on the shell: its two windows with the runtime page, the
// dispatcher, the discovered applications and the HTTP clients. A second
// one on the same folders is the program started again.
struct Program {
    // Builds a running program in an order the tests rely on: assembly first, then the packages
    // from disk and the HTTP service put into its services, and last a wait for both windows. When
    // the constructor returns, the page script has run and `window.call` can be used in "main" and
    // "splash". Setup failures are recorded as test failures without stopping the constructor.
    explicit Program(GtkShell& shell) : shell(shell), app(shell, runtime.executor()) {
        serving = this;
        const auto assembled = assemble(app, context::create_context(EmbeddedAssetTable{}), {});
        EXPECT_TRUE(assembled) << assembled.error();
        const auto applications = application::local_applications_dir();
        EXPECT_TRUE(applications);
        // A diagnostic means that one of the fixture packages was not accepted as written.
        // Reporting it here points at the manifest, instead of at some later call that fails
        // because the application is unknown.
        auto scan = application::discovery::scan_application_directories({*applications});
        for (const auto& d : scan.diagnostics) ADD_FAILURE() << d.folder << ": " << d.message;
        EXPECT_TRUE(app.services().registry.replace_all(std::move(scan.packages)));
        auto http = app::build_http_service();
        EXPECT_TRUE(http) << http.error();
        if (http) app.services().http = std::move(*http);
        for (const char* view : {"main", "splash"}) {
            // Empty until the callback runs, which keeps two failures apart: no outcome within the
            // wait is reported as "did not load", and an outcome that holds an error fails the
            // second check.
            std::optional<base::Result<void>> loaded;
            shell.when_loaded(view, [&](base::Result<void> outcome) { loaded = std::move(outcome); });
            EXPECT_TRUE(pump_until([&] { return loaded.has_value(); })) << view << " did not load";
            EXPECT_TRUE(loaded && *loaded) << view;
        }
    }
    // The order matters. `serving` is cleared first so that the scheme handler no longer reaches
    // into these services. Terminals and programs are then stopped while the runtime can still run
    // the coroutines that block_on waits for. The handlers are removed before the windows go, so
    // destroying a window does not call back into an application being taken down. The runtime is
    // shut down last, and the shell stays for the next Program.
    ~Program() {
        serving = nullptr;
        runtime.block_on(app.services().terminals->stop_all_terminals());
        runtime.block_on(app.services().processes->stop_all());
        shell.set_command_handler({});
        shell.set_destroyed_handler({});
        // "application" exists only in tests that called open_fixture_page, hence the has_window
        // check. Destroying all three frees their labels, so the next Program on the same shell
        // can create its windows again.
        for (const char* label : {"main", "splash", "application"})
            if (shell.has_window(label)) (void)shell.destroy(label);
        runtime.shutdown();
    }

    // The value of a script body in the shell's view.
    json::value page(const std::string& body) { return run_in_page(shell, "main", body); }
    // One call of the application `id`, through the bridge: {answer} or {refused}.
    json::value call(std::string_view id, std::string_view command, const std::string& args_json = "{}",
                     const std::string& view = "main") {
        // The id and the command are serialized to JSON, which makes them valid JavaScript string
        // literals whatever they contain. `args_json` is pasted in as it stands and evaluated as
        // an expression, so besides plain JSON it may hold script, as the terminal test does with
        // `window.bytes(...)`.
        return run_in_page(shell, view,
                           "return await window.call(" + json::serialize(json::string(id)) + ", " +
                               json::serialize(json::string(command)) + ", " + args_json + ");");
    }
    // What one of the operations of application `id`'s worker answered.
    json::value in_worker(std::string_view id, std::string_view op, const std::string& arg) {
        // Starts the application's worker on first use; the page keeps it by id, so later calls
        // within one Program reuse the same worker. The argument travels as a string, which the
        // operations take as a path or a URL.
        return page("return await window.inWorker(" + json::serialize(json::string(id)) + ", " +
                    json::serialize(json::string(op)) + ", " + json::serialize(json::string(arg)) + ");");
    }
    // The answer of a call that must succeed.
    json::value ok(std::string_view id, std::string_view command, const std::string& args_json = "{}") {
        // A refusal is recorded as a failure with the command and its arguments, and a null value
        // is returned instead of throwing. Callers that go on to index into the answer therefore
        // assert its type first.
        auto got = call(id, command, args_json);
        EXPECT_TRUE(got.is_object() && got.as_object().contains("answer")) << command << " " << args_json << ": " << got;
        return got.is_object() && got.as_object().contains("answer") ? got.at("answer") : json::value();
    }

    GtkShell& shell;
    // Declared before `app`, whose constructor takes this runtime's executor. Members are
    // destroyed in reverse order, so the application is gone before the runtime it uses.
    base::async::Runtime runtime{base::async::Runtime::Options{.worker_threads = 2}};
    app::Application app;
};

// This and `answered` build the two shapes that `window.call` returns, so a test compares the
// whole result. A refusal must match to the last character, and an answer where a refusal was
// expected cannot pass.
json::value refused(std::string text) { return json::object{{"refused", std::move(text)}}; }
json::value answered(json::value value) { return json::object{{"answer", std::move(value)}}; }

// Wraps the fields as {"request": {...}}, the form in which file, program, dialog and HTTP
// commands are called here. Storage and secrets commands, and those addressing a running terminal
// or program, take their fields beside the application id instead, so their arguments are written
// out by hand.
std::string request(const json::object& fields) { return json::serialize(json::object{{"request", fields}}); }

// One shell, one private home and one set of installed packages serve the whole suite, while each
// test makes its own Program on them. Files and stored values therefore persist from test to test,
// and a test must not assume that an application's data folder is empty.
class SdkBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X's, so this has to be a mutable array and
        // not a pointer to a literal. The path is then made canonical, so that a symbolic link in
        // it cannot make two spellings of one folder differ when paths are compared.
        char dir[] = "/tmp/qv-sdk-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = stdfs::canonical(dir);
        // The variables are set before the packages are installed and the shell is created, so
        // that both work inside the private home. Each folder is named after its variable, which
        // is why later checks look under home_ / "XDG_DATA_HOME".
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
            stdfs::create_directories(home_ / name);
            setenv(name, (home_ / name).c_str(), 1);
        }
        // Everything the later tests use, but neither dialog:open nor shortcut:create, which none
        // of the three packages holds.
        install_package(kFixture, {"fs:readWrite", "terminal:open", "process:run", "storage:readWrite",
                                   "secrets:readWrite", "http:request"});
        install_package(kVault, {"storage:readWrite", "secrets:readWrite"});
        install_package(kBare, {});
        auto shell = GtkShell::create(GtkShellOptions{
            .data_folder = (home_ / "webview").string(),
            .schemes = {Scheme{std::string(context::kPageScheme),
                               [](const AssetRequest&) {
                                   // Whatever path is asked for on the program's own scheme, the
                                   // runtime page answers. That is how "main" and "splash" both
                                   // come to have `window.call`, and why the splash view can try a
                                   // command at all.
                                   return Asset{.bytes = std::string(kRuntimePage), .mime = "text/html", .status = 200, .headers = {}};
                               }},
                        // The answers' bodies, the worker host and the SDK's
                        // modules as the program serves them; every other
                        // path the application's page.
                        Scheme{std::string(context::kApplicationAssetScheme), [](const AssetRequest& request) {
                                   // `serving` is null between Programs, and then even /sdk/ paths
                                   // get the plain application page. While a Program lives, the
                                   // request goes first to the held answer bodies and reaches the
                                   // SDK's modules only when those return nothing.
                                   if (serving && request.path.starts_with("/sdk/")) {
                                       auto& services = serving->app.services();
                                       if (auto body = services.answer_bodies.serve(request)) return std::move(*body);
                                       // Unpacked at the first request that gets here and kept for
                                       // the rest of the process, since the table is the same for
                                       // each Program. If unpacking fails, the request falls
                                       // through to the application page.
                                       static const auto modules = unpack_table(sdk_asset_table());
                                       if (modules)
                                           return application::protocol::serve_application_asset(services.registry,
                                                                                                  *modules, request);
                                   }
                                   return Asset{.bytes = std::string(kApplicationPage), .mime = "text/html", .status = 200, .headers = {}};
                               }}}});
        ASSERT_TRUE(shell) << shell.error()->display();
        // Ownership passes to a plain static pointer, so the moment of destruction is chosen by
        // TearDownTestSuite rather than left to static destruction at exit.
        shell_ = shell->release();
    }
    static void TearDownTestSuite() {
        // The shell goes before its home is removed, because its webview data folder lies inside
        // that home. The error_code overload keeps a file that cannot be removed from throwing out
        // of the teardown.
        delete shell_;
        std::error_code ignored;
        stdfs::remove_all(home_, ignored);
    }

    // A window "application" on the fixture application's own page, loaded.
    static bool open_fixture_page() {
        // The address puts the window on the fixture's own origin, not the program's, which is the
        // point of the tests that use it. A Program must be alive, since its destructor is what
        // destroys this window. The function returns true as soon as the load has reported an
        // outcome.
        if (!shell_->create_window(WindowOptions{.label = "application",
                                                 .webview_label = "",
                                                 .title = "application",
                                                 .size = {320, 240},
                                                 .min_size = std::nullopt,
                                                 .url = std::string(context::kApplicationAssetScheme) + "://" +
                                                        std::string(kFixture) + "/index.html"}))
            return false;
        std::optional<base::Result<void>> loaded;
        shell_->when_loaded("application", [&](base::Result<void> outcome) { loaded = std::move(outcome); });
        return pump_until([&] { return loaded.has_value(); });
    }

    static inline stdfs::path home_;
    static inline GtkShell* shell_ = nullptr;
};

TEST_F(SdkBridgeTest, EachCommandFamilyIsRefusedWithoutItsPermissionAndOnlyTheShellViewNamesTheApplication) {
    Program program(*shell_);
    const std::string bare(kBare);
    // The expected text names both the application and the permission, so a row also fails if a
    // command checks for a different permission than the one listed.
    const auto missing = [&](std::string_view permission) {
        return refused("application " + bare + " does not have permission " + std::string(permission));
    };
    const std::string file = request({{"path", "notes.txt"}, {"contents", "x"}});
    // At least one command stands for each of eight permissions. The arguments name real-looking
    // targets so that only the permission check explains the refusal: a request to port 1 that got
    // as far as connecting, for example, would fail with another message.
    struct Row {
        std::string command, args;
        json::value expected;
    } rows[] = {
        {"application_fs_read_text", request({{"path", "/etc/hostname"}}), missing("fs:readWrite")},
        {"application_fs_write_text", file, missing("fs:readWrite")},
        {"application_fs_read_dir", request({{"path", "."}}), missing("fs:readWrite")},
        {"application_fs_data_local_path", "{}", missing("fs:readWrite")},
        {"application_terminal_start", request({{"terminalKey", "k"}, {"cols", 80}, {"rows", 24}}), missing("terminal:open")},
        {"application_process_run", request({{"file", "bin/lumevard"}}), missing("process:run")},
        {"application_process_capture", request({{"file", "bin/lumevard"}}), missing("process:run")},
        {"application_storage_write", R"({"key":"k","value":1})", missing("storage:readWrite")},
        {"application_storage_read", R"({"key":"k"})", missing("storage:readWrite")},
        {"application_secrets_protect", R"({"key":"k","value":"pw"})", missing("secrets:readWrite")},
        {"application_dialog_open", request({{"mode", "openFile"}}), missing("dialog:open")},
        {"application_http_request", request({{"url", "http://127.0.0.1:1/"}}), missing("http:request")},
        {"application_http_probe", request({{"url", "http://127.0.0.1:1/"}}), missing("http:request")},
        {"application_shortcut_create_desktop", request({{"title", "T"}, {"file", "bin/lumevard"}}),
         missing("shortcut:create")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(program.call(kBare, row.command, row.args), row.expected) << row.command << " " << row.args;

    // The splash view is one of the program's pages but runs no application.
    EXPECT_EQ(program.call(kFixture, "application_storage_read", R"({"key":"k"})", "splash"),
              refused("application_storage_read is only available to applications running in the shell"));
    // An application's own page never reaches the program's commands, whatever
    // id it names.
    ASSERT_TRUE(open_fixture_page());
    // This window shows the plain application page, which lacks `window.call`, so the same try and
    // catch is written out here. The id it names is the fixture's, which does hold
    // storage:readWrite, so the refusal comes from where the page was loaded and not from a
    // missing permission.
    auto own_page = run_in_page(*shell_, "application",
                                "try { return {answer: await window.quovanta.invoke('application_storage_read', "
                                "{applicationId: '" + std::string(kFixture) + "', key: 'k'})}; }"
                                " catch (e) { return {refused: String(e)}; }");
    EXPECT_EQ(own_page, refused("refused: application_storage_read is served to the program's own pages only"));
}

TEST_F(SdkBridgeTest, WithoutFileAccessNoPathIsReachedNotEvenBesideItsOwnData) {
    Program program(*shell_);
    // The vault application keeps values in its data folder, but holds no
    // file permission: neither that folder nor anything outside opens to it.
    EXPECT_EQ(program.ok(kVault, "application_storage_write", R"({"key":"kept","value":[1]})"), json::parse(R"({"written":true})"));
    // Where the vault's values are expected on disk: a folder per application, with one file per
    // key, here "kept" as kept.json. The assertion on the file confirms the location first;
    // otherwise a refusal for this path would say nothing about the vault's own data.
    const auto data = home_ / "XDG_DATA_HOME/Quovanta/application-data" / std::string(kVault);
    ASSERT_TRUE(stdfs::exists(data / "kept.json"));
    const auto no_files = refused("application " + std::string(kVault) + " does not have permission fs:readWrite");
    // Five ways to name a file: the application's own stored value, a climb out of its folder, an
    // absolute path, a home shorthand and an environment variable. Each must give the same
    // permission message, so the refusal does not depend on how the path would resolve.
    for (const std::string& path : {(data / "kept.json").string(), std::string("../../outside.txt"), std::string("/etc/hostname"),
                                   std::string("~/.profile"), std::string("$HOME/x")}) {
        EXPECT_EQ(program.call(kVault, "application_fs_read_text", request({{"path", path}})), no_files) << path;
        EXPECT_EQ(program.call(kVault, "application_fs_write_text", request({{"path", path}, {"contents", "x"}})), no_files)
            << path;
    }
    // The loop also tried to write "x" to this very file, so finding the original value still
    // there shows that the refused write did not touch it.
    EXPECT_EQ(read(data / "kept.json"), "[\n  1\n]");
    // Taken from the package's dist folder, "../../outside.txt" goes up past dist and past the
    // id's folder into `applications`, which is where a write that slipped through would have left
    // the file.
    EXPECT_FALSE(stdfs::exists(home_ / "XDG_DATA_HOME/Quovanta/applications/outside.txt"));
}

TEST_F(SdkBridgeTest, TheFixtureApplicationReadsWritesGuardsAndListsFilesInItsDataFolder) {
    Program program(*shell_);
    const auto folder = program.ok(kFixture, "application_fs_data_local_path");
    ASSERT_TRUE(folder.is_string());
    const std::string data(folder.as_string());
    const auto at = [&](std::string_view name) { return data + "/" + std::string(name); };
    EXPECT_EQ(program.ok(kFixture, "application_fs_mkdir", request({{"path", at("notes")}})),
              json::parse(R"({"created":true,"path":)" + json::serialize(json::string(at("notes"))) + "}"));
    EXPECT_EQ(program.ok(kFixture, "application_fs_write_text", request({{"path", at("notes/a.txt")}, {"contents", "caf\u00e9\n"}})),
              json::parse(R"({"written":true})"));
    EXPECT_EQ(program.ok(kFixture, "application_fs_read_text", request({{"path", at("notes/a.txt")}})), json::value("caf\u00e9\n"));
    // Read from the disk and not through the bridge, so a conversion made on the way in and undone
    // on the way out cannot hide.
    EXPECT_EQ(read(at("notes/a.txt")), "caf\u00e9\n");

    // Guarded replacement: a stale expectation changes nothing and leaves no
    // staged file; the right one replaces and keeps the backup asked for.
    const auto replace = [&](json::value expected) {
        // Returns the raw result rather than using `ok`, because the same call is expected to be
        // refused three times before it succeeds.
        return program.call(kFixture, "application_fs_replace_text",
                            request({{"path", at("notes/a.txt")}, {"contents", "two\n"}, {"expectedContents", expected},
                                     {"backupPath", at("notes/a.bak")}}));
    };
    // The file exists and holds "café\n". Null, the same text with "\r\n", and an empty string
    // must all count as different from it, so the comparison is exact: line ends are not
    // normalized, and neither null nor an empty expectation means "replace anyway".
    for (const json::value& stale : {json::value(nullptr), json::value("caf\u00e9\r\n"), json::value("")})
        EXPECT_EQ(replace(stale), refused("file changed since it was read: " + at("notes/a.txt"))) << stale;
    EXPECT_EQ(read(at("notes/a.txt")), "caf\u00e9\n");
    EXPECT_EQ(replace(json::value("caf\u00e9\n")),
              answered(json::parse(R"({"backupPath":)" + json::serialize(json::string(at("notes/a.bak"))) + R"(,"written":true})")));
    EXPECT_EQ(read(at("notes/a.txt")), "two\n");
    EXPECT_EQ(read(at("notes/a.bak")), "caf\u00e9\n");

    // Array order counts in this comparison while the order of members in an object does not, so
    // the entries must come as a.bak, then a.txt. The list must be complete too, so a staged file
    // left by one of the refused replacements would show up as an extra entry.
    EXPECT_EQ(program.ok(kFixture, "application_fs_read_dir", request({{"path", at("notes")}})),
              json::parse("[" R"({"name":"a.bak","path":)" + json::serialize(json::string(at("notes/a.bak"))) +
                          R"(,"isFile":true,"isDirectory":false},)" R"({"name":"a.txt","path":)" +
                          json::serialize(json::string(at("notes/a.txt"))) + R"(,"isFile":true,"isDirectory":false}])"));
}

TEST_F(SdkBridgeTest, TheFixtureApplicationsTerminalRunsCommandsAFullScreenProgramAResizeAndAnExit) {
    Program program(*shell_);
    const auto started = program.ok(kFixture, "application_terminal_start",
                                    request({{"terminalKey", "pane"}, {"cols", 80}, {"rows", 24}}));
    ASSERT_TRUE(started.is_object()) << started;
    // Kept as JSON text because it is pasted into script twice over: as the terminalId argument of
    // calls, and as the value that `window.output` and `window.exitOf` compare with strict
    // equality.
    const std::string id = json::serialize(started.at("id"));
    const auto type = [&](std::string_view text) {
        return program.call(kFixture, "application_terminal_write",
                            R"({"terminalId":)" + id + R"(,"data":window.bytes()" + json::serialize(json::string(text)) + ")}");
    };
    // Waits inside the page until the text appears in everything the terminal has printed so far.
    // The bytes of all events are joined before decoding, so text split between two events is
    // still found. Output is never cleared, so a text to wait for must be one that did not appear
    // earlier.
    const auto shows = [&](std::string_view text) {
        return program.page("await window.until(() => window.output('application://terminal', 'terminalId', " + id +
                            ").includes(" + json::serialize(json::string(text)) + ")); return true;") == json::value(true);
    };
    // The terminal echoes what is typed, so waiting for a literal that is part of the command
    // would succeed without it running. "sum=42" is not in the typed line; it appears only once
    // the shell has worked out 6*7.
    EXPECT_EQ(type("echo \"sum=$((6*7))\"\r"), answered(nullptr));
    EXPECT_TRUE(shows("sum=42"));
    EXPECT_EQ(program.call(kFixture, "application_terminal_resize", R"({"terminalId":)" + id + R"(,"cols":101,"rows":33})"),
              answered(nullptr));
    // `stty size` prints rows before columns, so a resize to 101 columns and 33 rows must read "33
    // 101". Swapped values would show as "101 33" and the wait would not end.
    EXPECT_EQ(type("stty size\r"), answered(nullptr));
    EXPECT_TRUE(shows("33 101"));
    if (std::system("command -v top > /dev/null") == 0) {
        // The full-screen program draws with escape sequences, over its rows.
        EXPECT_EQ(type("top -n1\r"), answered(nullptr));
        EXPECT_TRUE(shows("PID"));
        EXPECT_TRUE(shows("\x1b["));
    }
    EXPECT_EQ(type("exit 5\r"), answered(nullptr));
    // `exitOf` gives undefined until the exit event has arrived, so the wait compares with
    // undefined and not with a false value; an exit code of 0 would otherwise look like no exit at
    // all.
    EXPECT_EQ(program.page("await window.until(() => window.exitOf('application://terminal', 'terminalId', " + id +
                           ") !== undefined); return window.exitOf('application://terminal', 'terminalId', " + id + ");"),
              json::value(5));
}

TEST_F(SdkBridgeTest, TheFixtureApplicationsProgramsRunStopDetachAndCapture) {
    Program program(*shell_);
    // lumevard, captured.
    EXPECT_EQ(program.ok(kFixture, "application_process_capture", request({{"file", "bin/lumevard"}})),
              json::parse(R"({"stdout":"Quovanta Examples native process started successfully.\n","stderr":"","code":0,"success":true})"));
    // A supervised program that waits: its output arrives, a stop ends it.
    const auto idle = program.ok(kFixture, "application_process_run", request({{"file", "bin/idle"}}));
    ASSERT_TRUE(idle.is_object()) << idle;
    EXPECT_EQ(idle.at("detached"), json::value(false));
    const std::string id = json::serialize(idle.at("id"));
    // The stop is sent only after the program's output has arrived, so it meets a program that is
    // really running and not one still being started.
    EXPECT_EQ(program.page("await window.until(() => window.output('application://process', 'processId', " + id +
                           ").includes('idling')); return true;"),
              json::value(true));
    EXPECT_EQ(program.call(kFixture, "application_process_stop", R"({"processId":)" + id + "}"), answered(nullptr));
    // Only the arrival of the exit event is checked, not its code. Waiting for it also means that
    // the calls that follow deal with a program that has already ended.
    EXPECT_EQ(program.page("await window.until(() => window.events.some(e => e.event === 'application://process' &&"
                           " e.payload.processId === " + id + " && e.payload.kind === 'exit')); return true;"),
              json::value(true));
    // Another application cannot stop what this one started.
    EXPECT_EQ(program.call(kVault, "application_process_stop", R"({"processId":)" + id + "}"),
              refused("application does not own process " + id));
    // lumevard detached: an operating-system id that nothing tracks.
    const auto detached = program.ok(kFixture, "application_process_run", request({{"file", "bin/lumevard"}, {"detached", true}}));
    ASSERT_TRUE(detached.is_object()) << detached;
    EXPECT_EQ(detached.at("detached"), json::value(true));
    // The id of a detached program is refused with the ownership message even for the application
    // that started it, so an operating-system id cannot be used to stop a process through this
    // command.
    const std::string pid = json::serialize(detached.at("id"));
    EXPECT_EQ(program.call(kFixture, "application_process_stop", R"({"processId":)" + pid + "}"),
              refused("application does not own process " + pid));
    // Programs stay inside their package.
    EXPECT_EQ(program.call(kFixture, "application_process_run", request({{"file", "../" + std::string(kVault) + "/dist/bin/idle"}})),
              refused("invalid application executable path: ../" + std::string(kVault) + "/dist/bin/idle"));
}

TEST_F(SdkBridgeTest, AStoredValueAndASecretAreReadBackAfterTheProgramStartsAgain) {
    // Declared outside the inner block because the sealed text must outlive the first Program, as
    // an application would keep it between runs.
    json::value sealed;
    {
        // The block ends this Program before the next one is made. Both use the same shell, with
        // the same window labels and the one `serving` pointer, so they cannot exist side by side.
        Program program(*shell_);
        EXPECT_EQ(program.ok(kFixture, "application_storage_write", R"({"key":"settings","value":{"b":[1,2],"a":"x"}})"),
                  json::parse(R"({"written":true})"));
        sealed = program.ok(kFixture, "application_secrets_protect", R"({"key":"db.password","value":"s3cr\u00e9t"})");
        ASSERT_TRUE(sealed.is_string()) << sealed;
        // Looks for the plain ASCII start of the secret, so the check does not depend on how the
        // accented letter would be encoded.
        EXPECT_EQ(std::string(sealed.as_string()).find("s3cr"), std::string::npos);
    }
    Program again(*shell_);
    // The members come back in another order than they were stored, which is no difference here,
    // since JSON objects compare by key. The order inside the array "b" does count.
    EXPECT_EQ(again.ok(kFixture, "application_storage_read", R"({"key":"settings"})"), json::parse(R"({"a":"x","b":[1,2]})"));
    const std::string reveal = R"({"key":"db.password","protectedValue":)" + json::serialize(sealed) + "}";
    EXPECT_EQ(again.ok(kFixture, "application_secrets_reveal", reveal), json::value("s3cr\u00e9t"));
    // Sealed for the fixture: another application cannot open it.
    auto stranger = again.call(kVault, "application_secrets_reveal", reveal);
    ASSERT_TRUE(stranger.is_object() && stranger.as_object().contains("refused")) << stranger;
    // Only the prefix is compared; the reason that follows it is not fixed by this test.
    EXPECT_TRUE(std::string(stranger.at("refused").as_string()).starts_with("could not reveal secret: ")) << stranger;
}

TEST_F(SdkBridgeTest, HttpReachesHostSimsWebServerOverHttpAndHttpsAndThroughAProxy) {
    auto sim = hostsim::testing::HostSim::start({.password_level = 0});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    // Declared before the Program, whose constructor builds the HTTP service, so the host's own
    // certificate authority is already in the environment by then. Without it the https addresses
    // below would fail verification.
    ScopedVariable trusted("SSL_CERT_FILE", host.ca_bundle().string());
    Program program(*shell_);
    // The body's size and whether it is the server's alphabet all through,
    // checked in the application's worker, through the SDK.
    const auto fetch = [&](const std::string& url) { return program.in_worker(kFixture, "alphabet", url); };
    // An initializer list whose elements are all pairs starting with a string becomes a JSON
    // object, so this is {"size": ..., "alphabet": true} and not an array of arrays.
    const auto sized = [](std::size_t size) {
        return json::value{{"size", static_cast<std::int64_t>(size)}, {"alphabet", true}};
    };
    const std::string plain = "http://127.0.0.1:" + std::to_string(host.port("web"));
    const std::string secure = "https://localhost:" + std::to_string(host.tls_port("web"));
    const std::size_t mebibyte = std::size_t(1) << 20;
    for (const auto& base : {plain, secure}) {
        SCOPED_TRACE(base);
        // An empty body still reports alphabet as true, because `every` on an empty array is true.
        EXPECT_EQ(fetch(base + "/pages/bytes?size=0"), sized(0));
        // 3 * 1048576 + 7 is 3145735 bytes, a size that is no multiple of a power-of-two buffer or
        // of the 26 letters, so a lost, repeated or misplaced block would change either the size
        // or the pattern.
        EXPECT_EQ(fetch(base + "/pages/bytes?size=" + std::to_string(3 * mebibyte + 7)), sized(3 * mebibyte + 7));
        // The SDK's bound on a response body holds against the host's answer.
        EXPECT_EQ(fetch(base + "/pages/bytes?size=" + std::to_string(sdk::http::kMaxBodyBytes + 1)),
                  refused("HTTP response body exceeds 16777216 bytes"));
        // Uses `ok` on purpose: a 404 is a completed request that carries a status, not a refusal.
        auto missing = program.ok(kFixture, "application_http_request", request({{"url", base + "/pages/none"}, {"method", "HEAD"}}));
        ASSERT_TRUE(missing.is_object()) << missing;
        EXPECT_EQ(missing.at("status"), json::value(404));
        auto probed = program.ok(kFixture, "application_http_probe", request({{"url", base + "/pages/probe.html"}}));
        ASSERT_TRUE(probed.is_object()) << probed;
        EXPECT_EQ(probed.at("reachable"), json::value(true));
        EXPECT_EQ(probed.at("status"), json::value(200));
    }

    // Through a loopback proxy the environment names, both schemes.
    LoopbackProxy proxy;
    // The proxy variables are set when the Program and its HTTP service already exist, and the
    // requests below must still go through the proxy. Everything before this point ran without
    // them.
    ScopedVariable http_proxy("http_proxy", proxy.url());
    ScopedVariable https_proxy("HTTPS_PROXY", proxy.url());
    // Replaces whatever the surrounding environment holds with a name that matches no address used
    // here, so an inherited exception for loopback addresses cannot send the requests past the
    // proxy.
    ScopedVariable no_proxy("no_proxy", "example.invalid");
    const std::string secure_by_address = "https://127.0.0.1:" + std::to_string(host.tls_port("web"));
    EXPECT_EQ(fetch(plain + "/pages/bytes?size=65536"), sized(65536));
    EXPECT_EQ(fetch(secure_by_address + "/pages/bytes?size=65537"), sized(65537));
    const auto lines = proxy.lines();
    // Exactly two lines: one for each proxied request, and none for the direct ones made earlier.
    // For plain http the proxy receives the full address in the request line; for https it sees
    // only the host and port to tunnel to, so path and size do not appear. The sizes 65536 and
    // 65537 tell the two transfers apart.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET " + plain + "/pages/bytes?size=65536 HTTP/1.1");
    EXPECT_EQ(lines[1], "CONNECT 127.0.0.1:" + std::to_string(host.tls_port("web")) + " HTTP/1.1");

    // The host saw every request that reached it, the proxied ones too.
    auto log = host.control(json::object{{"webLog", true}});
    ASSERT_TRUE(log) << log.error();
    std::size_t sized_requests = 0;
    for (const auto& r : log->at("requests").as_array())
        sized_requests += std::string_view(r.at("target").as_string()).starts_with("/pages/bytes");
    // Two base addresses with three sizes each make 6, counting the oversized body that the SDK
    // turned down after the host had answered, and the two proxied requests make 8. The HEAD and
    // probe requests go to other paths and are not counted.
    EXPECT_EQ(sized_requests, 8u);
}

// The summary the workers give of a body: its size and FNV-1a hash.
json::value summary(std::string_view bytes) {
    // Must give the same number as `fnv` in the page's worker script: unsigned 32-bit arithmetic
    // wraps as Math.imul with >>> 0 does there. The cast to unsigned char matters where char is
    // signed, since a byte such as 0xe9 would otherwise be sign-extended and disturb the upper
    // bits. An empty body gives the starting value, 2166136261.
    std::uint32_t hash = 0x811c9dc5;
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x01000193;
    return json::object{{"size", bytes.size()}, {"fnv", hash}};
}

// Large texts and bodies reach the application's worker outside the
// bridge, at an address the SDK fetches; that address gives its body once,
// to that application's worker alone.
TEST_F(SdkBridgeTest, LargeTextsAndBodiesReachTheWorkerWholeThroughAnAddressOnlyItFetchesOnce) {
    auto sim = hostsim::testing::HostSim::start({.password_level = 0});
    ASSERT_TRUE(sim) << sim.error();
    Program program(*shell_);
    const auto folder = program.ok(kFixture, "application_fs_data_local_path");
    ASSERT_TRUE(folder.is_string());
    const stdfs::path data(std::string(folder.as_string()));
    stdfs::create_directories(data);
    // A byte-order mark first, then two- to four-byte characters, a NUL,
    // quotes and line ends: what an inline answer escapes.
    using namespace std::string_literals;
    // The repeated piece is 24 bytes long, its NUL included because the s suffix keeps the
    // literal's full length. From these 3 bytes the loop adds it 131072 times to reach 3145731,
    // the first size not below 3 MiB, and "end" makes it 3145734. A cut anywhere, even in the last
    // bytes, changes the size and the hash.
    std::string large = "\xef\xbb\xbf";
    while (large.size() < (std::size_t(3) << 20)) large += "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 \"q\" \\ \0\r\n"s;
    large += "end";
    // The literal is split after the byte-order mark because a hex escape takes every hex digit
    // that follows it: written in one piece, "\xbfcaf" would be read as a single escape.
    const std::string small = "\xef\xbb\xbf" "caf\xc3\xa9\n";
    write(data / "large.txt", large);
    write(data / "small.txt", small);
    // The worker encodes the text it got back to UTF-8 and sums that up, so the byte-order mark
    // has to survive too; a decoder that dropped it would leave the size 3 bytes short. The small
    // file must give the same fidelity by whichever way it travels.
    EXPECT_EQ(program.in_worker(kFixture, "text", (data / "large.txt").string()), summary(large));
    EXPECT_EQ(program.in_worker(kFixture, "text", (data / "small.txt").string()), summary(small));

    // Every byte value, over the threshold and under it.
    const std::string web = "http://127.0.0.1:" + std::to_string((*sim)->port("web")) + "/pages/bytes?octets=1&size=";
    for (std::size_t size : {std::size_t(5) << 20, std::size_t(1000)}) {
        std::string octets(size, '\0');
        // Byte values run from 0 to 255 and start over. The smaller body of 1000 bytes still holds
        // each of them at least three times, so both sizes test bytes that are not valid text.
        for (std::size_t i = 0; i < size; ++i) octets[i] = static_cast<char>(i % 256);
        auto expected = summary(octets);
        expected.as_object()["status"] = 200;
        EXPECT_EQ(program.in_worker(kFixture, "bytes", web + std::to_string(size)), expected) << size;
    }

    // The address itself: refused to another application's worker, to the
    // program's page and to the application's own window, and still there
    // for the worker of the application that asked, once.
    auto answer = program.ok(kFixture, "application_fs_read_text", request({{"path", (data / "large.txt").string()}}));
    // A large text is answered with an object holding an address, while the short file in the
    // earlier test came back as the string itself. The calls above hid this, because the SDK in
    // the worker follows the address on its own.
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("bodyUrl")) << answer;
    const std::string address(answer.at("bodyUrl").as_string());
    EXPECT_TRUE(address.starts_with("quovanta-ui://" + std::string(kFixture) + "/sdk/answer/")) << address;
    const auto fetch_here = "try { const r = await fetch(" + json::serialize(json::string(address)) +
                            "); return {status: r.status}; } catch (e) { return {refused: e.name}; }";
    // The address is on the fixture's origin, so for the vault's worker and the program's page the
    // fetch itself is rejected with a TypeError. The fixture's own window shares the origin, so
    // there the fetch completes and the refusal shows as status 404. All three attempts come
    // before the rightful one, which shows that they do not use the body up.
    EXPECT_EQ(program.in_worker(kVault, "fetch", address), json::parse(R"({"refused":"TypeError"})"));
    EXPECT_EQ(program.page(fetch_here), json::parse(R"({"refused":"TypeError"})"));
    ASSERT_TRUE(open_fixture_page());
    EXPECT_EQ(run_in_page(*shell_, "application", fetch_here), json::parse(R"({"status":404})"));
    auto expected = summary(large);
    expected.as_object()["status"] = 200;
    EXPECT_EQ(program.in_worker(kFixture, "fetch", address), expected);
    // The second fetch is compared by size and hash like any other body, so both the text "answer
    // body not found" and the 404 status are fixed here.
    auto gone = summary("answer body not found");
    gone.as_object()["status"] = 404;
    EXPECT_EQ(program.in_worker(kFixture, "fetch", address), gone);
    // Covers the whole test, not just the last address: bodies held for the worker's earlier reads
    // must have been released as well once they were fetched.
    EXPECT_EQ(program.app.services().answer_bodies.held_bytes(), 0u);
}

}  // namespace
}  // namespace quovanta::testing
