// The embedded asset table as the program and the shell meet it: folders
// packed by the asset packer (in memory, and at build time into compiled
// sources), read back byte for byte; request addresses answered by the
// serving rules; broken streams refused; and the table behind the shell's
// scheme as a page loads its files.
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/tools/asset-packer/packer.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"
#include "platform/src/webview/fake_shell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace quovanta {

EmbeddedAssetTable fixture_asset_table();

namespace {

namespace fs = std::filesystem;
using asset_packer::PackedTable;

class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        path_ = fs::temp_directory_path() / ("qv-assets-" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& relative, std::string_view bytes) const {
        fs::path file = path_ / fs::path(reinterpret_cast<const char8_t*>(relative.c_str()));
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

private:
    fs::path path_;
};

// The table over a packed folder; `packed` must outlive it.
EmbeddedAssetTable table_of(const PackedTable& packed) {
    std::vector<AssetEntry> entries;
    for (const auto& file : packed.files) {
        entries.push_back({.path = file.path, .stored = file.stored, .file_bytes = file.file_bytes});
    }
    std::vector<std::string_view> hashes(packed.script_hashes.begin(), packed.script_hashes.end());
    return EmbeddedAssetTable(entries, hashes);
}

PackedTable pack(const fs::path& folder, int quality = 11) {
    auto packed = asset_packer::pack_folder(folder, {.quality = quality});
    EXPECT_TRUE(packed) << packed.error();
    return packed ? std::move(*packed) : PackedTable{};
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

TEST(EmbeddedAssets, PackedFolderReadsBackByteForByte) {
    const std::map<std::string, std::string> files{
        {"empty", ""},
        {"blob.bin", random_bytes(1 << 20)},
        {"größe ✓/Ω.svg", "<svg/>"},
        {"a/b/c/deep.js", "console.log(1)\n"},
        {"A.js", "export {}\n"},
        {"with space & hash#.html", "<p>#</p>"},
    };
    TempFolder folder;
    for (const auto& [path, bytes] : files) {
        folder.write(path, bytes);
    }
    PackedTable packed = pack(folder.path());
    EmbeddedAssetTable table = table_of(packed);

    std::vector<std::string> paths;
    for (const auto& entry : table.entries()) {
        paths.emplace_back(entry.path);
    }
    // Byte order: capitals before small letters, UTF-8 after ASCII.
    EXPECT_EQ(paths, (std::vector<std::string>{"/A.js", "/a/b/c/deep.js", "/blob.bin", "/empty", "/größe ✓/Ω.svg",
                                               "/with space & hash#.html"}));
    for (const auto& [path, bytes] : files) {
        auto found = table.lookup("/" + path);
        ASSERT_TRUE(found) << path << ": " << found.error();
        ASSERT_TRUE(found->has_value()) << path;
        EXPECT_TRUE(**found == bytes) << path;
    }
    EXPECT_EQ(table.find("/blob.bin")->file_bytes, std::size_t{1} << 20);
    EXPECT_EQ(table.lookup("/a.js").value(), std::nullopt);
    EXPECT_EQ(table.lookup("blob.bin").value(), std::nullopt);

    // One hash per ".js" file, by path; 53 characters each.
    ASSERT_EQ(table.script_hashes().size(), 2u);
    EXPECT_EQ(table.script_hashes()[0], asset_packer::script_hash("export {}\n"));
    EXPECT_EQ(table.script_hashes()[1], asset_packer::script_hash("console.log(1)\n"));
    EXPECT_EQ(table.script_hashes()[0].size(), 53u);
    EXPECT_EQ(table.page_script_hashes("/index.html"), table.script_hashes());
}

TEST(EmbeddedAssets, ScriptHashIsTheBase64OfTheSha256) {
    // SHA-256 of "abc", as a content security policy names it.
    EXPECT_EQ(asset_packer::script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(EmbeddedAssets, GeneratedSourceCompilesToTheFolder) {
    // The fixture folder was packed into a C++ source at build time.
    const fs::path folder = fs::path(base::testing::build_path(QV_SOURCE_DIR)) / "desktop/tests/assets/fixture";
    EmbeddedAssetTable table = fixture_asset_table();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        std::string path = "/" + entry.path().lexically_relative(folder).generic_string();
        auto found = table.lookup(path);
        ASSERT_TRUE(found && found->has_value()) << path;
        EXPECT_EQ(**found, base::testing::read_file(entry.path())) << path;
    }
    EXPECT_EQ(files, 5u);
    EXPECT_EQ(table.entries().size(), files);
    EXPECT_EQ(table.script_hashes(), std::vector<std::string>{asset_packer::script_hash(
                                         base::testing::read_file(folder / "nested/deeper/what #1.js"))});
}

TEST(EmbeddedAssets, ProgramTableHoldsThePagesItsWindowsLoad) {
    EmbeddedAssetTable table = embedded_asset_table();
    for (const char* page : {"/index.html", "/splash.html"}) {
        auto found = table.lookup(page);
        ASSERT_TRUE(found && found->has_value()) << page;
        EXPECT_NE((*found)->find("<html"), std::string::npos) << page;
    }
}

TEST(EmbeddedAssets, PackerRefusesWhatItCannotPack) {
    TempFolder folder;
    folder.write("a.txt", "12345");
    folder.write("b.txt", "1");
    auto too_large = asset_packer::pack_folder(folder.path(), {.max_file_bytes = 4});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "larger than 4 bytes: " + (folder.path() / "a.txt").string());
    auto too_many = asset_packer::pack_folder(folder.path(), {.max_files = 1});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "more than 1 files in " + folder.path().string());
    auto missing = asset_packer::pack_folder(folder.path() / "dist", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "not a folder: " + (folder.path() / "dist").string());
}

// A table like the program's: its pages, scripts, style sheet, font and
// images, each file's text naming it.
class Served : public ::testing::Test {
protected:
    static constexpr std::string_view origin = "app://localhost";

    Served() {
        for (const char* path : {"/assets/index-CCGjsdH7.css", "/assets/codicon-CMYWzYni.ttf", "/splash.html",
                                 "/vite.svg", "/assets/quovanta-logo-mono-CrRzLTSY.svg", "/shell.svg",
                                 "/assets/index-C4sQszSo.js", "/assets/ApplicationWorker-CfRPkcei.js", "/index.html"}) {
            folder_.write(std::string(path).substr(1), std::string("file ") + path);
        }
        packed_ = pack(folder_.path(), 5);
        table_ = table_of(packed_);
    }

    TempFolder folder_;
    PackedTable packed_;
    EmbeddedAssetTable table_;
};

TEST_F(Served, RequestsAnswerByTheServingRules) {
    struct Case {
        std::string uri;
        std::string answered_by;
        std::string mime;
    };
    const std::string o(origin);
    const std::vector<Case> cases{
        {o, "/index.html", "text/html"},
        {o + "/", "/index.html", "text/html"},
        {o + "/index.html", "/index.html", "text/html"},
        {o + "/splash", "/splash.html", "text/html"},
        {o + "/splash.html/", "/splash.html", "text/html"},
        {o + "/splash.html?x=1#top", "/splash.html", "text/html"},
        {o + "/assets", "/index.html", "text/html"},
        {o + "/assets/codicon-CMYWzYni.ttf?0123456789abcdef0123456789abcdef", "/assets/codicon-CMYWzYni.ttf",
         "font/ttf"},
        {o + "/assets/codicon-CMYWzYni.ttf#f", "/assets/codicon-CMYWzYni.ttf", "font/ttf"},
        {o + "/index%2Ehtml", "/index.html", "text/html"},
        {o + "/assets%2Findex-CCGjsdH7.css", "/assets/index-CCGjsdH7.css", "text/css"},
        {o + "/assets\\index-CCGjsdH7.css", "/assets/index-CCGjsdH7.css", "text/css"},
        {o + "//assets/./index-C4sQszSo.js", "/assets/index-C4sQszSo.js", "text/javascript"},
        {o + "/assets/ApplicationWorker-CfRPkcei.js", "/assets/ApplicationWorker-CfRPkcei.js", "text/javascript"},
        {o + "/vite.svg", "/vite.svg", "image/svg+xml"},
        {o + "/assets/quovanta-logo-mono-CrRzLTSY.svg", "/assets/quovanta-logo-mono-CrRzLTSY.svg", "image/svg+xml"},
        // Letter case counts: the main page by the last fallback.
        {o + "/INDEX.HTML", "/index.html", "text/html"},
        {o + "/Splash", "/index.html", "text/html"},
        // ".." is kept as a part, so it matches nothing.
        {o + "/assets/../splash.html", "/index.html", "text/html"},
        {o + "/assets/%2E%2E/splash.html", "/index.html", "text/html"},
        // Not valid UTF-8 once decoded: U+FFFD, no match.
        {o + "/splash%FF.html", "/index.html", "text/html"},
        // Another origin, or one that only begins like it: an empty path.
        {"other://localhost/splash.html", "/index.html", "text/html"},
        {"app://localhostile/splash.html", "/index.html", "text/html"},
        {"app://localhost%2Fsplash.html", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        platform::webview::Asset asset = table_.answer(origin, c.uri);
        EXPECT_EQ(asset.status, 200) << c.uri;
        EXPECT_EQ(asset.bytes, "file " + c.answered_by) << c.uri;
        EXPECT_EQ(asset.mime, c.mime) << c.uri;
        // No Content-Security-Policy nor any other header.
        EXPECT_TRUE(asset.headers.empty()) << c.uri;
    }
}

TEST_F(Served, PagesLoadTheirFilesThroughTheShellsScheme) {
    platform::webview::FakeShell shell({"app"});
    platform::webview::AssetSource source = table_.source(std::string(origin));
    ASSERT_TRUE(shell.create_window({.label = "splash", .url = std::string(origin) + "/splash"}));
    ASSERT_TRUE(shell.create_window({.label = "main", .url = std::string(origin) + "/index.html"}));
    // What the web views fetch: their pages, then the main page's script,
    // its style sheet and the font the style sheet names with a query.
    auto fetch = [&](const std::string& uri) {
        auto path = uri.substr(origin.size());
        return source(platform::webview::AssetRequest{.uri = uri, .path = path.substr(0, path.find('?'))});
    };
    auto splash = fetch(*shell.page_uri("splash"));
    EXPECT_EQ(splash.bytes, "file /splash.html");
    auto main = fetch(*shell.page_uri("main"));
    EXPECT_EQ(main.bytes, "file /index.html");
    EXPECT_EQ(main.mime, "text/html");
    for (const char* file : {"/assets/index-C4sQszSo.js", "/assets/index-CCGjsdH7.css"}) {
        auto asset = fetch(std::string(origin) + file);
        EXPECT_EQ(asset.status, 200) << file;
        EXPECT_EQ(asset.bytes, std::string("file ") + file);
    }
    auto font = fetch(std::string(origin) + "/assets/codicon-CMYWzYni.ttf?5b4f1d8e0c2a4b6d8f0a1c3e5b7d9f1a");
    EXPECT_EQ(font.bytes, "file /assets/codicon-CMYWzYni.ttf");
    // The source holds a table of its own: it serves on after the one it
    // was made from is gone.
    table_ = EmbeddedAssetTable();
    EXPECT_EQ(fetch(std::string(origin) + "/vite.svg").bytes, "file /vite.svg");
}

TEST(EmbeddedAssets, BrokenStreamsFailCleanly) {
    const std::string bytes = "a page that is long enough to compress, a page that is long enough";
    const std::string stored = asset_packer::compress(bytes, 5).value();
    struct Case {
        std::string what;
        std::string stored;
        std::size_t file_bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {"intact", stored, bytes.size(), ""},
        {"recorded larger", stored, bytes.size() + 1,
         "the stream gives " + std::to_string(bytes.size()) + " of " + std::to_string(bytes.size() + 1) + " bytes"},
        {"recorded smaller", stored, bytes.size() - 1,
         "the stream gives more than " + std::to_string(bytes.size() - 1) + " bytes"},
        {"recorded empty", stored, 0, "the stream gives more than 0 bytes"},
        {"cut short", stored.substr(0, stored.size() - 2), bytes.size(), "the stream is cut short"},
        {"empty stream", "", bytes.size(), "the stream is cut short"},
        {"data after the end", stored + "x", bytes.size(), "data follows the end of the stream"},
        {"not brotli", std::string(16, '\xff'), bytes.size(), "*"},
    };
    for (const auto& c : cases) {
        auto result = uncompress_asset(c.stored, c.file_bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.what;
            EXPECT_EQ(*result, bytes);
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        if (c.error != "*") {
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
        // Served, it is a plain-text 500 naming the file, not a page.
        const AssetEntry entry{.path = "/index.html", .stored = c.stored, .file_bytes = c.file_bytes};
        EmbeddedAssetTable table(std::span(&entry, 1), {});
        auto asset = table.answer("app://localhost", "app://localhost/");
        EXPECT_EQ(asset.status, 500) << c.what;
        EXPECT_EQ(asset.mime, "text/plain; charset=utf-8");
        EXPECT_EQ(asset.bytes, "could not uncompress the embedded file /index.html: " + result.error());
        EXPECT_FALSE(table.lookup("/index.html")) << c.what;
    }
}

}  // namespace
}  // namespace quovanta
