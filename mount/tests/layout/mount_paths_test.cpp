/*
 * Checks how the mount paths option is read from JSON, normalised and turned into a MountLayout,
 * and how that layout is written back as canonical JSON and hashed to a fingerprint. Text passes a
 * size limit, then the JSON shape, then the rules on folders and remote paths, and the error
 * prefix tells a failure of shape from a failure of the rules. The later tests fix the canonical
 * form byte by byte, since the fingerprint changes with it. The last test covers two predicates
 * that classify a finished layout.
 */
#include "mount/src/mount_layout/mount_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using voduzo::mount_layout::MountLayout;
using voduzo::mount_layout::MountPath;
namespace layout = voduzo::mount_layout;

// Folds success and failure into one string, so that input accepted by mistake shows up as
// "(accepted)" against the expected message and the error of a successful result is never read.
std::string message_of(const base::Result<MountLayout>& result) {
    return result ? std::string("(accepted)") : result.error()->display();
}

// Objects and arrays describe the same record, and a missing read-only flag means false. A path
// without a leading slash is taken as a QSYS path and put in upper case: mylib/qrpglesrc becomes
// /QSYS/MYLIB/QRPGLESRC, while qsys alone becomes /QSYS. IFS paths keep their case and lose a
// trailing slash, except for the single "/".
TEST(MountPathsOption, ReadsAndNormalisesRecords) {
    const struct {
        const char* name;
        std::string json;
        MountLayout expected;
    } cases[] = {
        {"direct root mapping", R"([{"path":"/home/dev","mountAt":"/"}])", {{"/home/dev", "/", false}}},
        {"keys in any order",
         R"([{"readOnly":true,"mountAt":"/dev","path":"/home/dev"}])",
         {{"/home/dev", "/dev", true}}},
        {"two-element array", R"([["/home/dev","/dev"]])", {{"/home/dev", "/dev", false}}},
        {"three-element array", R"([["/home/dev","/dev",true]])", {{"/home/dev", "/dev", true}}},
        {"friendly QSYS path",
         R"([{"path":"mylib/qrpglesrc","mountAt":"/src"}])",
         {{"/QSYS/MYLIB/QRPGLESRC", "/src", false}}},
        {"QSYS in any case", R"([{"path":"/qsys/mylib","mountAt":"/lib"}])", {{"/QSYS/MYLIB", "/lib", false}}},
        {"QSYS alone", R"([{"path":"qsys","mountAt":"/q"}])", {{"/QSYS", "/q", false}}},
        {"trailing slash dropped", R"([{"path":"/home/dev/","mountAt":"/d"}])", {{"/home/dev", "/d", false}}},
        {"single slash kept", R"([{"path":"/","mountAt":"/"}])", {{"/", "/", false}}},
        {"IFS case kept", R"([{"path":"/Home/Dev","mountAt":"/d"}])", {{"/Home/Dev", "/d", false}}},
        {"unicode",
         "[{\"path\":\"/home/caf\xC3\xA9\",\"mountAt\":\"/Caf\xC3\xA9\"}]",
         {{"/home/caf\xC3\xA9", "/Caf\xC3\xA9", false}}},
        {"not a device name", R"([{"path":"/a","mountAt":"/console"}])", {{"/a", "/console", false}}},
        {"several folders in order",
         R"([{"path":"/b","mountAt":"/b"},{"path":"/a","mountAt":"/a"}])",
         {{"/b", "/b", false}, {"/a", "/a", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = layout::parse_paths_option(c.json);
        // Ends the whole test at the first refused input, because the next line dereferences the
        // result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error()->display();
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Builds count records with the same remote path but different folders: entries(2) mounts /p at
// /f0 and at /f1. The different folders keep the duplicate-name rule out of play, so 33 records
// can fail on their number alone.
std::string entries(int count) {
    std::string json = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) json += ',';
        json += R"({"path":"/p","mountAt":"/f)" + std::to_string(i) + R"("})";
    }
    return json + "]";
}

// Expects the complete message, so a case also fixes which rule reports first. The oversized input
// is a valid empty array of 16386 bytes and must give the size error, not the one about the number
// of entries.
TEST(MountPathsOption, RefusesWithTheFirstFailure) {
    // One more than the 255 UTF-16 units that a Windows file name component may have.
    const std::string long_folder(256, 'a');
    const struct {
        const char* name;
        std::string json;
        std::string message;
    } cases[] = {
        {"over 16 KiB", "[" + std::string(16 * 1024, ' ') + "]", "mount paths JSON exceeds 16 KiB"},
        {"no entries", "[]", "invalid mount paths: mount paths must contain between 1 and 32 entries"},
        {"33 entries", entries(33), "invalid mount paths: mount paths must contain between 1 and 32 entries"},
        {"mountAt without slash", R"([{"path":"/a","mountAt":"a"}])", "invalid mount paths: mountAt must begin with /"},
        {"empty mountAt", R"([{"path":"/a","mountAt":""}])", "invalid mount paths: mountAt must begin with /"},
        {"root mapping with another", R"([{"path":"/a","mountAt":"/"},{"path":"/b","mountAt":"/b"}])",
         "invalid mount paths: a direct root mapping cannot be combined with other mappings"},
        {"second slash", R"([{"path":"/a","mountAt":"/a/b"}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"colon", R"([{"path":"/a","mountAt":"/a:b"}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"trailing full stop", R"([{"path":"/a","mountAt":"/a."}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"trailing space", R"([{"path":"/a","mountAt":"/a "}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"256 units", R"([{"path":"/a","mountAt":"/)" + long_folder + R"("}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"control character", R"([{"path":"/a","mountAt":"/a\u0085b"}])",
         "invalid mount paths: mountAt must contain one valid Windows folder name"},
        {"device name with extension", R"([{"path":"/a","mountAt":"/con.txt"}])",
         "invalid mount paths: mountAt cannot use a reserved Windows device name"},
        {"COM1", R"([{"path":"/a","mountAt":"/COM1"}])",
         "invalid mount paths: mountAt cannot use a reserved Windows device name"},
        {"Lpt1", R"([{"path":"/a","mountAt":"/Lpt1"}])",
         "invalid mount paths: mountAt cannot use a reserved Windows device name"},
        {"LPT superscript two", "[{\"path\":\"/a\",\"mountAt\":\"/LPT\xC2\xB2\"}]",
         "invalid mount paths: mountAt cannot use a reserved Windows device name"},
        {"folders differing in case", R"([{"path":"/a","mountAt":"/Src"},{"path":"/b","mountAt":"/src"}])",
         "invalid mount paths: mount folder names must be unique ignoring case"},
        {"unicode folders differing in case",
         "[{\"path\":\"/a\",\"mountAt\":\"/\xC3\x89t\xC3\xA9\"},{\"path\":\"/b\",\"mountAt\":\"/\xC3\xA9t\xC3\xA9\"}]",
         "invalid mount paths: mount folder names must be unique ignoring case"},
        {"empty path", R"([{"path":"","mountAt":"/a"}])",
         "invalid mount paths: remote path must contain between 1 and 4096 bytes"},
        {"4097-byte path", R"([{"path":"/)" + std::string(4096, 'p') + R"(","mountAt":"/a"}])",
         "invalid mount paths: remote path must contain between 1 and 4096 bytes"},
        {"drive letter", R"([{"path":"C:/x","mountAt":"/a"}])",
         "invalid mount paths: remote path contains an invalid separator, drive or traversal component"},
        {"backslash", R"([{"path":"a\\b","mountAt":"/a"}])",
         "invalid mount paths: remote path contains an invalid separator, drive or traversal component"},
        {"dot component", R"([{"path":"/a/./b","mountAt":"/a"}])",
         "invalid mount paths: remote path contains an invalid separator, drive or traversal component"},
        {"leading space", R"([{"path":" /a","mountAt":"/a"}])",
         "invalid mount paths: remote path must not have leading or trailing whitespace"},
        {"trailing no-break space", "[{\"path\":\"/a\xC2\xA0\",\"mountAt\":\"/a\"}]",
         "invalid mount paths: remote path must not have leading or trailing whitespace"},
        {"QSYS.LIB form", R"([{"path":"/qsys.lib/mylib.lib","mountAt":"/a"}])",
         "invalid mount paths: use the friendly QSYS path instead of QSYS.LIB"},
        {"doubled slash", R"([{"path":"/a//b","mountAt":"/a"}])",
         "invalid mount paths: remote path contains an empty component"},
        {"space before trailing slash", R"([{"path":"/a /","mountAt":"/a"}])",
         "invalid mount paths: remote path must not have whitespace before a trailing slash"},
        {"native suffix", R"([{"path":"/QSYS/MYLIB.LIB","mountAt":"/a"}])",
         "invalid mount paths: use unadorned QSYS container names without hyphens, surrounding whitespace or native "
         "suffixes"},
        {"friendly path with suffix", R"([{"path":"mylib/qrpglesrc.file","mountAt":"/a"}])",
         "invalid mount paths: use unadorned QSYS container names without hyphens, surrounding whitespace or native "
         "suffixes"},
        {"hyphen", R"([{"path":"/QSYS/MY-LIB","mountAt":"/a"}])",
         "invalid mount paths: use unadorned QSYS container names without hyphens, surrounding whitespace or native "
         "suffixes"},
        {"space around a QSYS name", R"([{"path":"/QSYS/ MYLIB","mountAt":"/a"}])",
         "invalid mount paths: use unadorned QSYS container names without hyphens, surrounding whitespace or native "
         "suffixes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(layout::parse_paths_option(c.json)), c.message);
    }
}

// These inputs fail while the records are being read, before the path rules apply. An array record
// may have two or three elements, and both one and four give the message that names three.
TEST(MountPathsOption, RefusesJsonThatIsNotTheRecords) {
    const struct {
        const char* name;
        std::string json;
        // An empty detail is found in any message, so such a case checks the prefix alone.
        std::string detail;  // part of the message after the common prefix
    } cases[] = {
        {"not JSON", "[{", ""},
        {"an object", R"({"path":"/a","mountAt":"/a"})", "expected a sequence"},
        {"unknown key", R"([{"path":"/a","mountAt":"/a","extra":1}])", "unknown field `extra`"},
        {"duplicate key", R"([{"path":"/a","path":"/b","mountAt":"/a"}])", ""},
        {"missing mountAt", R"([{"path":"/a"}])", "missing field `mountAt`"},
        {"missing path", R"([{"mountAt":"/a"}])", "missing field `path`"},
        {"path alone in an array", R"([["/a"]])", "struct MountPath with 3 elements"},
        {"four elements", R"([["/a","/a",true,1]])", "struct MountPath with 3 elements"},
        {"readOnly as text", R"([{"path":"/a","mountAt":"/a","readOnly":"yes"}])", "expected a boolean"},
        {"path as number", R"([{"path":1,"mountAt":"/a"}])", "expected a string"},
        {"nested too deep", R"([[["/a"],"/a"]])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = message_of(layout::parse_paths_option(c.json));
        // The word JSON in the prefix sets these failures apart from the rule failures, which
        // begin with "invalid mount paths: ". It also rejects the "(accepted)" text of message_of.
        EXPECT_TRUE(message.starts_with("invalid mount paths JSON: ")) << message;
        EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    }
}

TEST(MountPathsOption, RefusesANormalisedFormOver16KiB) {
    // Compact arrays under the limit whose canonical objects exceed it.
    std::string json = "[";
    // An entry takes 500 bytes plus the digits of i, so the array has 16000 + 54 digits + 31
    // commas + 2 brackets = 16087 bytes, below the limit of 16384. The canonical object adds 34
    // bytes per entry for the key names and the read-only flag, which makes 16087 + 32 * 34 =
    // 17175 and exceeds it.
    for (int i = 0; i < 32; ++i) {
        if (i > 0) json += ',';
        json += "[\"/" + std::string(490, 'p') + "\",\"/f" + std::to_string(i) + "\"]";
    }
    json += "]";
    // Guards the premise: a longer input would be stopped by the first size check and give a
    // different message.
    ASSERT_LE(json.size(), 16u * 1024);
    EXPECT_EQ(message_of(layout::parse_paths_option(json)),
              "invalid mount paths: normalized mount paths JSON exceeds 16 KiB");
}

// The canonical form has no spaces, keeps the keys in the order path, mountAt, readOnly, and
// writes readOnly even when it is false. Non-ASCII text stays as UTF-8 and is not escaped.
TEST(MountLayoutFingerprint, HashesTheCanonicalJson) {
    const struct {
        const char* name;
        MountLayout layout;
        std::string canonical;
        // A fixed literal, not computed by the test, so a change in the canonical text or in the
        // hash shows up as a mismatch. Such a change alters the fingerprints of existing layouts
        // too.
        std::string digest;
    } cases[] = {
        {"root mapping",
         {{"/home/dev", "/", false}},
         R"([{"path":"/home/dev","mountAt":"/","readOnly":false}])",
         "1afb336a75e7bd5cb2109febe807e2b2492a1fbedc7d747364b387a5204dc81c"},
        {"folders, unicode as UTF-8",
         {{"/QSYS/MYLIB", "/lib", true}, {"/home/caf\xC3\xA9", "/Caf\xC3\xA9", false}},
         "[{\"path\":\"/QSYS/MYLIB\",\"mountAt\":\"/lib\",\"readOnly\":true},"
         "{\"path\":\"/home/caf\xC3\xA9\",\"mountAt\":\"/Caf\xC3\xA9\",\"readOnly\":false}]",
         "17f59636248a44dc5dc8bcdb508244cdf411772d881905ce12f4ae3594cd720e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout::canonical_json(c.layout).value(), c.canonical);
        // The newline and the version label belong to the fingerprint, in front of the hexadecimal
        // digest.
        EXPECT_EQ(layout::layout_fingerprint(c.layout).value(), "\nlayout-v1:" + c.digest);
    }
}

TEST(MountLayoutFingerprint, EscapesOnlyWhatJsonRequires) {
    const MountLayout odd{{"/a\"b\\c/\x01\n\t\b\f\r\x1F/\xE2\x82\xAC", "/x", false}};
    // The expected text is in three pieces because the raw strings keep their backslashes
    // literally, while the UTF-8 bytes in the middle need real \x escapes.
    EXPECT_EQ(layout::canonical_json(odd).value(), R"([{"path":"/a\"b\\c/\u0001\n\t\b\f\r\u001f/)"
                                                   "\xE2\x82\xAC"
                                                   R"(","mountAt":"/x","readOnly":false}])");
    // The byte FF never occurs in UTF-8, so there is no JSON text for this path. Writing it must
    // fail and not replace the byte, and the fingerprint must pass that failure on.
    const MountLayout not_utf8{{"/a\xFF", "/x", false}};
    EXPECT_FALSE(layout::canonical_json(not_utf8).has_value());
    EXPECT_FALSE(layout::layout_fingerprint(not_utf8).has_value());
}

TEST(MountLayoutFingerprint, FollowsOrderFolderCaseAndReadOnlyButNotPathSpelling) {
    const auto fingerprint = [](std::string_view json) {
        return layout::layout_fingerprint(layout::parse_paths_option(json).value()).value();
    };
    const std::string base = fingerprint(R"([{"path":"/a","mountAt":"/a"},{"path":"mylib","mountAt":"/b"}])");
    EXPECT_NE(base, fingerprint(R"([{"path":"mylib","mountAt":"/b"},{"path":"/a","mountAt":"/a"}])"));
    // Folder names that differ in case clash within one layout, yet their case still counts in the
    // fingerprint.
    EXPECT_NE(base, fingerprint(R"([{"path":"/a","mountAt":"/A"},{"path":"mylib","mountAt":"/b"}])"));
    EXPECT_NE(base, fingerprint(R"([{"path":"/a","mountAt":"/a","readOnly":true},{"path":"mylib","mountAt":"/b"}])"));
    // Parsing removes these differences before hashing: /a/ becomes /a, /qsys/MyLib/ and mylib
    // both become /QSYS/MYLIB, and a stated false equals a missing flag. Array and object records
    // give the same layout.
    EXPECT_EQ(base, fingerprint(R"([["/a/","/a",false],{"path":"/qsys/MyLib/","mountAt":"/b"}])"));
}

// A layout mounted at "/" is not a folder layout. QSYS is reached through its own path, through
// the QSYS.LIB spelling, which the option parser refuses but a layout built in code can hold, and
// through the host root, which contains it. The name must match as a whole component, so /QSYSX
// does not count.
TEST(MountLayout, TellsRootMappingsAndQsysReach) {
    const struct {
        const char* name;
        MountLayout layout;
        bool folder_layout;
        bool reaches_qsys;
    } cases[] = {
        {"IFS root mapping", {{"/home/dev", "/", false}}, false, false},
        {"whole host", {{"/", "/", false}}, false, true},
        {"QSYS folder", {{"/home", "/h", false}, {"/QSYS/MYLIB", "/lib", false}}, true, true},
        {"QSYS.LIB spelled", {{"/qsys.lib/x.lib", "/x", false}}, true, true},
        {"IFS folders", {{"/home", "/h", false}, {"/QSYSX", "/q", false}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout::is_folder_layout(c.layout), c.folder_layout);
        EXPECT_EQ(layout::reaches_qsys(c.layout), c.reaches_qsys);
    }
}

}  // namespace
