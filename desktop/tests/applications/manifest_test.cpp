// The package manifest as discovery reads it: one table of manifests against
// a small package folder, each with the exact message a user sees (or none),
// and the reading rules (repeated keys, records by position, widths,
// nesting) with the reader's positions.

#include "package_fixture.hpp"

#include "desktop/src/packages/application/manifest.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace quovanta::application;
using quovanta_test::ManifestChanges;
using quovanta_test::manifest_json;

// gtest builds a new instance for each test, so the package folder starts fresh every time. Within
// one test the folder is shared: the table loops parse many manifests against the same files and
// rewrite only the manifest.
class ManifestFixture : public ::testing::Test {
protected:
    // The files hold the default text "x", as these tests depend on where a path ends and not on
    // its content. Making pkg/dist/app.js also creates the folder pkg/dist, which the "./dist"
    // case needs as something that exists but is no file. `package` has to be set before
    // inner.html is linked, because the link's target is built from it.
    void SetUp() override {
        package = tree.folder("pkg");
        tree.file("pkg/index.html");
        tree.file("pkg/dist/app.js");
        tree.file("pkg/icons/light.svg");
        tree.file("pkg/icons/dark.svg");
        // Lies beside pkg, not under it. out.html is a link inside the package that ends here, so
        // "./out.html" is refused, while inner.html is a link that ends at the package's own
        // index.html and is accepted. What counts is where the link leads, not that it is one.
        outside = tree.file("outside/page.html");
        tree.link("pkg/out.html", outside);
        tree.link("pkg/inner.html", package / "index.html");
    }

    // Goes through a real file, so reading from disk is part of what is tested. The text lands in
    // the same quovanta.package.json on each call, and relative paths in it are looked up under
    // `package`.
    std::expected<manifest::ApplicationManifest, std::string> parse(const std::string& text) {
        quovanta_test::write_file(package / "quovanta.package.json", text);
        return manifest::parse_application_manifest(package, package / "quovanta.package.json");
    }

    quovanta_test::PackageTree tree;
    fs::path package;
    fs::path outside;
};

// Adds quotes but escapes nothing, so a backslash, quote or control character in `s` would change
// the JSON. Values that need an escape are written out by hand in the tables.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Contributions with one container "c" and one view of `entry`.
std::string view_of(const std::string& entry) {
    // The view names container "c", which is declared here too; otherwise the unknown container
    // message could come up in place of the one about the entry. The icon is a built-in name, so
    // it needs no file in the package.
    return R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:gear"}],)"
           R"("views":[{"id":"v","title":"V","container":"c","entry":)" + quoted(entry) + "}]}";
}

// Takes raw JSON, unlike view_of: a plain icon name must bring its own quotes. This lets the cases
// also pass an object, null or an array where the icon belongs.
std::string command_icon(const std::string& icon) {
    return R"({"commands":[{"command":"run","title":"Run","icon":)" + icon + "}]}";
}

// Each case changes one or two keys of a manifest that is otherwise valid, so the message can only
// come from those keys. References are judged after the whole text is read: a view may stand
// before the container it names. Duplicates in the view title menu are counted by command and view
// together, so "run" twice on v is refused, but "run" on v and on w is accepted.
TEST_F(ManifestFixture, EveryRuleGivesItsMessage) {
    const std::string out = "file://" + outside.string();
    // The cases with a bad file URL carry this permission as well, so that the entry itself is at
    // fault and not the missing permission. manifest_json adds `permissions` after `contributes`,
    // which shows that the permission counts even when it is read later than the entry.
    const std::string local_entry_perm = R"(["fs:readWrite"])";
    struct Case {
        // Values are raw JSON inside C++ literals, so escapes are undone twice. The source text
        // \".\\\\index.html\" becomes the JSON ".\\index.html" and is read as .\index.html, which
        // is accepted like ./index.html.
        ManifestChanges changes;
        // Compared whole, so a change of wording in the manifest code has to be made here too. The
        // NUL case appends std::string(1, '\0') because a NUL inside a plain literal would end the
        // text there and lose the ".js" after it.
        std::string message;  // empty: the manifest is valid
    };
    // The engines cases are measured against version 1.1.24, which also stands in the messages, so
    // a new version means editing them. A bare "1.1" means at least 1.1.0 and below 2, so it fits;
    // "~1.0" means at least 1.0.0 and below 1.1.0, so it does not. In ">=1.0, <1.2" both parts
    // must hold. ">=1.1.25" misses by a single patch number and marks the upper edge.
    const Case cases[] = {
        {{}, ""},
        {{{"manifestVersion", "2"}}, "unsupported manifestVersion 2; expected 1"},
        {{{"id", quoted(std::string(255, 'a'))}}, ""},
        {{{"id", quoted(std::string(256, 'a'))}}, "invalid application id: " + std::string(256, 'a')},
        {{{"id", "\"dev.quovanta.mount\""}}, ""},
        {{{"id", "\"\""}}, "invalid application id: "},
        {{{"id", "\"App\""}}, "invalid application id: App"},
        {{{"id", "\"a..b\""}}, "invalid application id: a..b"},
        {{{"id", "\".a\""}}, "invalid application id: .a"},
        {{{"id", "\"a.\""}}, "invalid application id: a."},
        {{{"id", "\"a_b\""}}, "invalid application id: a_b"},
        {{{"name", "\"   \""}}, "application name cannot be empty"},
        {{{"name", "\"\\u00a0\\u3000\\t\""}}, "application name cannot be empty"},
        {{{"name", "\" My  App \""}}, ""},
        {{{"version", "\"1.0\""}}, "invalid application version 1.0: unexpected end of input while parsing minor version number"},
        {{{"version", "\"v1.0.0\""}}, "invalid application version v1.0.0: unexpected character 'v' while parsing major version number"},
        {{{"version", "\"01.0.0\""}}, "invalid application version 01.0.0: invalid leading zero in major version number"},
        {{{"version", "\"1.0.0-rc.1+build.5\""}}, ""},
        {{{"publisher", "\" \""}}, "application publisher cannot be empty"},
        {{{"engines", R"({"quovanta":"*"})"}}, ""},
        {{{"engines", R"({"quovanta":"1.1"})"}}, ""},
        {{{"engines", R"({"quovanta":">=1.1.0"})"}}, ""},
        {{{"engines", R"({"quovanta":"<2"})"}}, ""},
        {{{"engines", R"({"quovanta":">=1.0, <1.2"})"}}, ""},
        {{{"engines", R"({"quovanta":"^2.0.0"})"}}, "application requires Quovanta ^2.0.0; current version is 1.1.24"},
        {{{"engines", R"({"quovanta":">=1.1.25"})"}}, "application requires Quovanta >=1.1.25; current version is 1.1.24"},
        {{{"engines", R"({"quovanta":"~1.0"})"}}, "application requires Quovanta ~1.0; current version is 1.1.24"},
        {{{"engines", R"({"quovanta":"1.x.5"})"}},
         "invalid engines.quovanta requirement 1.x.5: unexpected character after wildcard in version req"},
        {{{"engines", R"({"quovanta":""})"}},
         "invalid engines.quovanta requirement : unexpected end of input while parsing major version number"},
        {{{"main", "\"index.html\""}}, "main must be a safe package-relative path: index.html"},
        {{{"main", "\".\\\\index.html\""}}, ""},
        {{{"main", "\"./dist/app.js\""}}, ""},
        {{{"main", "\"./dist\""}}, "main escapes the package or is not a file: ./dist"},
        {{{"main", "\"./missing.html\""}}, "main does not exist at ./missing.html: No such file or directory (os error 2)"},
        {{{"main", "\"./a/../b.js\""}}, "main must be a safe package-relative path: ./a/../b.js"},
        {{{"main", "\"../x.js\""}}, "main must be a safe package-relative path: ../x.js"},
        {{{"main", "\"/x.js\""}}, "main must be a safe package-relative path: /x.js"},
        {{{"main", "\"C:\\\\x.js\""}}, "main must be a safe package-relative path: C:\\x.js"},
        {{{"main", "\"./out.html\""}}, "main escapes the package or is not a file: ./out.html"},
        {{{"main", "\"./inner.html\""}}, ""},
        {{{"main", "\"./index.html\\u0000.js\""}}, "main must be a safe package-relative path: ./index.html" + std::string(1, '\0') + ".js"},
        {{{"permissions", R"(["fs:ReadWrite"])"}}, "unknown application permission: fs:ReadWrite"},
        {{{"permissions", R"(["window:create","window:create"])"}}, ""},
        {{{"contributes", command_icon("\"quovanta:gear\"")}}, ""},
        {{{"contributes", command_icon("\"quovanta:\"")}}, "invalid Quovanta icon name: quovanta:"},
        {{{"contributes", command_icon("\"quovanta:Gear\"")}}, "invalid Quovanta icon name: quovanta:Gear"},
        {{{"contributes", command_icon("\"Quovanta:gear\"")}}, "icon must be a safe package-relative path: Quovanta:gear"},
        {{{"contributes", command_icon(R"({"light":"./icons/light.svg"})")}}, "icon object is missing a dark path"},
        {{{"contributes", command_icon(R"({"dark":"./icons/dark.svg"})")}}, "icon object is missing a light path"},
        {{{"contributes", command_icon(R"({"light":"./icons/light.svg","dark":"./icons/none.svg"})")}},
         "dark icon does not exist at ./icons/none.svg: No such file or directory (os error 2)"},
        {{{"contributes", command_icon(R"({"light":"./icons/light.svg","dark":"./icons/dark.svg","x":1})")}}, ""},
        {{{"contributes", command_icon("null")}}, "icon must be a Quovanta icon name or a light/dark path object"},
        {{{"contributes", command_icon("[\"quovanta:gear\"]")}}, "icon must be a Quovanta icon name or a light/dark path object"},
        {{{"contributes", R"({"commands":[{"command":"run","title":" ","icon":"quovanta:x"}]})"}},
         "command run has an empty title"},
        {{{"contributes", R"({"commands":[{"command":"run","title":"A","icon":"quovanta:x"},)"
                          R"({"command":"run","title":"B","icon":"quovanta:x"}]})"}},
         "duplicate command: run"},
        {{{"contributes", R"({"commands":[{"command":"Run","title":"A","icon":"quovanta:x"}]})"}}, "invalid command id: Run"},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"","location":"center","icon":"quovanta:x","tooltip":null}]})"}}, ""},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"","location":"left","icon":"quovanta:x"},)"
                          R"({"id":"c","title":"","location":"left","icon":"quovanta:x"}]})"}},
         "duplicate view container id: c"},
        {{{"contributes", view_of("./index.html")}}, ""},
        {{{"contributes", R"({"views":[{"id":"v","title":"V","container":"c","entry":"./index.html"}],)"
                          R"("viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}]})"}},
         ""},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}],)"
                          R"("commands":[{"command":"run","title":"R","icon":"quovanta:x"}],)"
                          R"("views":[{"id":"v","title":"V","container":"run","entry":"./index.html"}]})"}},
         "view v references unknown container run"},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}],)"
                          R"("views":[{"id":"v","title":"\t","container":"c","entry":"./index.html"}]})"}},
         "view v has an empty title"},
        {{{"contributes", view_of("https://example.com/x")}}, ""},
        {{{"contributes", view_of("HTTPS://example.com/x")}}, "view entry uses an unsupported protocol: HTTPS://example.com/x"},
        {{{"contributes", view_of("ftp://example.com/x")}}, "view entry uses an unsupported protocol: ftp://example.com/x"},
        {{{"contributes", view_of("http://")}}, "view entry is not a valid URL: http://: host-missing"},
        {{{"contributes", view_of("about:blank")}}, "view entry must be a safe package-relative path: about:blank"},
        {{{"contributes", view_of(out)}, {"permissions", local_entry_perm}}, ""},
        {{{"contributes", view_of("FILE://" + outside.string())}, {"permissions", local_entry_perm}}, ""},
        {{{"contributes", view_of("file://" + outside.parent_path().string())}, {"permissions", local_entry_perm}},
         "local view entry does not exist or is not a file: file://" + outside.parent_path().string()},
        {{{"contributes", view_of("file://" + (package / "out.html").string())}, {"permissions", local_entry_perm}},
         "local view entry does not exist or is not a file: file://" + (package / "out.html").string()},
        {{{"contributes", view_of("file://elsewhere.example/x.html")}, {"permissions", local_entry_perm}},
         "view entry is not a valid local file URL: file://elsewhere.example/x.html"},
        // A page from the local disk opens its folder to the application's
        // views: only with the file permission.
        {{{"contributes", view_of(out)}}, "local view entry needs the permission fs:readWrite: " + out},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}],)"
                          R"("views":[{"id":"v","title":"V","container":"c","entry":"./index.html"}],)"
                          R"("commands":[{"command":"run","title":"R","icon":"quovanta:x"}],)"
                          R"("menus":{"view/title":[{"command":"run","view":"v"},{"command":"run","view":"v"}]}})"}},
         "duplicate view title command run for view v"},
        {{{"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}],)"
                          R"("views":[{"id":"v","title":"V","container":"c","entry":"./index.html"},)"
                          R"({"id":"w","title":"W","container":"c","entry":"./index.html"}],)"
                          R"("commands":[{"command":"run","title":"R","icon":"quovanta:x"}],)"
                          R"("menus":{"view/title":[{"command":"run","view":"v"},{"command":"run","view":"w"}]}})"}},
         ""},
        {{{"contributes", R"({"commands":[{"command":"run","title":"R","icon":"quovanta:x"}],)"
                          R"("menus":{"view/title":[{"command":"stop","view":"v"}]}})"}},
         "view title menu references unknown command stop"},
        {{{"contributes", R"({"commands":[{"command":"run","title":"R","icon":"quovanta:x"}],)"
                          R"("menus":{"view/title":[{"command":"run","view":"v"}]}})"}},
         "view title menu references unknown view v"},
    };
    for (const auto& c : cases) {
        const std::string text = manifest_json(c.changes);
        // All cases fail on the same source lines, so the trace prints the manifest text to tell
        // which one it was.
        SCOPED_TRACE(text);
        auto m = parse(text);
        if (c.message.empty()) {
            // error() may only be called when there is no value. gtest evaluates the streamed part
            // only when the check fails, so a valid manifest never reaches that call.
            EXPECT_TRUE(m.has_value()) << m.error();
        } else {
            // Has to be fatal, because the next line calls error(), which is not allowed on a
            // result that holds a manifest. It ends the whole test, so later cases do not run
            // after it.
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error(), c.message);
        }
    }
}

TEST_F(ManifestFixture, ReadingRulesNameTheFaultAndWhereItIs) {
    // The arrays sit inside the manifest's own object, so 127 of them make 128 open levels, which
    // is the most the reader takes; 128 arrays make 129 and fail. They are the value of an unknown
    // key, so even a value that is skipped counts towards the limit. Repeated keys inside such a
    // value are let through.
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string text;
        // After "invalid quovanta.package.json: "; empty: valid. Without a
        // position, the message's start (the position follows).
        std::string message;
    };
    // A record may also be an array, with its fields in the order write_manifest uses. The array
    // of twelve items leaves out only the last field, `permissions`, and is valid; the one of nine
    // stops before `activationEvents` and is refused. The number cases sit at the edges of their
    // widths: 4294967296 is one more than a u32 holds, -2147483648 is the lowest i32 and
    // 2147483648 is one above the highest.
    const Case cases[] = {
        {R"({"manifestVersion":1})", "missing field `id` at line 1 column 21"},
        {"{\n\"manifestVersion\":1,\n\"id\":\"a\",\n\"id\":\"a\"}", "duplicate field `id` at line 4 column 1"},
        {manifest_json({{"manifestVersion", "-1"}}), "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {manifest_json({{"manifestVersion", "1.0"}}), "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {manifest_json({{"manifestVersion", "1e0"}}), "invalid type: floating point `1e0`, expected u32 at line 1 column 20"},
        {manifest_json({{"manifestVersion", "4294967296"}}),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {manifest_json({{"order", "-2147483648"}}), ""},
        {manifest_json({{"order", "2147483648"}}), "invalid value: integer `2147483648`, expected i32"},
        {manifest_json({{"name", "null"}}), "invalid type: null, expected a string at line 1 column 43"},
        {manifest_json({{"description", "7"}}), "invalid type: integer `7`, expected a string"},
        {manifest_json({{"permissions", "\"fs:readWrite\""}}), "invalid type: string \"fs:readWrite\", expected a sequence"},
        {manifest_json({{"unknown", R"({"any":[1,{"shape":null}],"any":2})"}}), ""},
        {manifest_json({{"unknown", deep_ok}}), ""},
        {manifest_json({{"unknown", deep_bad}}), "recursion limit exceeded"},
        {"\xEF\xBB\xBF" + manifest_json(), "expected value at line 1 column 1"},
        {manifest_json() + " x", "trailing characters"},
        {" \r\n\t" + manifest_json() + "\n", ""},
        {manifest_json({{"contributes", "[]"}}), ""},
        {manifest_json({{"engines", R"(["^1.0.0"])"}}), ""},
        {manifest_json({{"engines", "[]"}}), "invalid length 0, expected struct ApplicationEngines with 1 elements"},
        {manifest_json({{"contributes", R"({"viewContainers":[["c","C",null,"center","quovanta:x"]]})"}}), ""},
        {manifest_json({{"contributes", R"({"viewContainers":[["c","C"]]})"}}),
         "invalid length 2, expected struct ViewContainerContribution with 5 elements"},
        {manifest_json({{"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"right","icon":1}]})"}}),
         "unknown variant `right`, expected `left` or `center`"},
        {manifest_json({{"contributes", R"({"commands":[{"command":"run","title":"R","icon":"quovanta:x","icon":"quovanta:x"}]})"}}),
         "duplicate field `icon`"},
        {manifest_json({{"contributes", R"({"views":{}})"}}), "invalid type: map, expected a sequence"},
        {"[1,\"my-app\",\"My App\",\"\",\"1.0.0\",\"P\",0,[\"*\"],\"./index.html\",[],[],{}]", ""},
        {"[1,\"my-app\",\"My App\",\"\",\"1.0.0\",\"P\",0,[\"*\"],\"./index.html\"]",
         "invalid length 9, expected struct ApplicationManifest with 13 elements"},
        {"{\"id\":\"\\ud800\"}", "unexpected end of hex escape"},
        {"{\"id\":\"\xC3\x28\"}", "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(m.has_value()) << m.error();
            continue;
        }
        ASSERT_FALSE(m.has_value());
        const std::string expected = "invalid quovanta.package.json: " + c.message;
        // A case that states its position must match in full. For the others " at line " is added
        // to the expected start, so the message itself must still be complete: "duplicate field
        // `icon`" passes only if the position follows directly.
        if (c.message.find(" at line ") != std::string::npos) {
            EXPECT_EQ(m.error(), expected);
        } else {
            EXPECT_TRUE(m.error().starts_with(expected + " at line ")) << m.error();
        }
    }
}

// Reads a manifest that leaves out the optional keys, then writes it back. Blank checks ignore the
// spaces around a name, but the stored name keeps them.
TEST_F(ManifestFixture, DefaultsAndValuesAreKeptAsWritten) {
    auto m = parse(manifest_json({{"name", "\" My App \""},
                                  {"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"center",)"
                                                  R"("icon":{"dark":"./icons/dark.svg","light":"./icons/light.svg","n":1.50}}]})"}}));
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->name, " My App ");
    EXPECT_EQ(m->description, "");
    EXPECT_EQ(m->order, 0);
    // None of these three keys is in the text; a missing list reads as an empty one and is no
    // error.
    EXPECT_TRUE(m->activation_events.empty() && m->requirements.empty() && m->permissions.empty());
    std::string written;
    manifest::write_manifest(written, *m);
    // All thirteen fields are written in a fixed order, defaults included, though the text gave
    // only eight. The icon object comes back as it was read: dark before light, the unknown key
    // "n" still there, and 1.50 not shortened to 1.5. A container without a tooltip is written
    // without that key.
    EXPECT_EQ(written,
              R"({"manifestVersion":1,"id":"my-app","name":" My App ","description":"","version":"1.0.0",)"
              R"("publisher":"Quovanta tests","order":0,"engines":{"quovanta":"^1.0.0"},"main":"./index.html",)"
              R"("activationEvents":[],"requires":[],"contributes":{"commands":[],"viewContainers":[{"id":"c",)"
              R"("title":"C","location":"center","icon":{"dark":"./icons/dark.svg","light":"./icons/light.svg","n":1.50}}],)"
              R"("views":[],"menus":{"view/title":[]}},"permissions":[]})");
}

TEST_F(ManifestFixture, AnUnreadableManifestNamesTheFileOnly) {
    // The folder "absent" is never made, so opening the file fails. The message holds the bare
    // file name and the system's reason, not the path that was tried.
    auto m = manifest::parse_application_manifest(package, package / "absent" / "quovanta.package.json");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "could not read quovanta.package.json: No such file or directory (os error 2)");
}

}  // namespace
