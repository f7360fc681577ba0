// The shipped skills: archives made by Python's zipfile and by Info-ZIP's zip
// unpacked into the session folder, compared with what `unzip -d` makes of
// the same archive; and the archives and folders the unpacking must refuse
// or leave alone (names climbing out, absolute names, links, bombs, a skills
// folder the agent replaced by a link).
#include "ai_support.hpp"

#include "base/testing/python.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/skills.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace ai_skills_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace files = quovanta::subsystems::ai::agent::session::files;

// Makes an archive with Python's zipfile: `spec` is Python code that uses
// `z` (a ZipFile open for writing) and `zipfile`.
bool make_zip(const fs::path& archive, const std::string& spec, const std::string& mode = "zipfile.ZIP_DEFLATED") {
    // The spec becomes the body of the Python `with` block, so its lines must come indented by
    // four spaces. The script takes the archive's path from its first argument, or from standard
    // input when there is none, and `mode` is pasted in as a Python expression such as
    // zipfile.ZIP_LZMA.
    const std::string script = "import zipfile, stat, sys\nwith zipfile.ZipFile(sys.argv[1] if len(sys.argv) > 1 else " +
                               std::string("open(0).read().strip()") + ", 'w', " + mode + ") as z:\n" + spec + "\nprint('made')\n";
    // "made" is printed after the `with` block has closed the archive and so written its
    // directory. An exception in the spec ends the script earlier, and the missing word then
    // counts as a failure.
    auto out = run_python(script, archive.string());
    return out && out->find("made") != std::string::npos;
}

// Every file and folder below `root` as "path" -> content ("/" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
    // The map sorts by path, so two trees compare equal whatever order the file system lists them
    // in. A root that cannot be opened sets `ec` and gives an empty map, not an exception.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Links are asked for first because is_directory() follows them: a link to a folder would
        // otherwise be reported as "/". The iterator does not descend into linked folders by
        // default, so what they point at stays out of the map.
        if (it->is_symlink()) out[rel] = "link";
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = read_file(it->path());
    }
    return out;
}

// Gives a test three separate temporary folders: `templates` holds the archives, `session`
// receives the skills, and `scratch` keeps inputs and reference output where the unpacking does
// not look. A test fills source(), calls unpack() and examines skills().
class Skills : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below can call make_zip
        // and run_python without asking for Python again.
        if (!have_program(base::testing::python3())) GTEST_SKIP() << "python3 is not installed";
        fs::create_directories(source());
    }
    fs::path source() const { return templates.path() / "skills"; }
    fs::path skills() const { return session.path() / ".codex/skills"; }
    // Hands over the roots, not source() and skills(): the code under test finds both subfolders
    // by itself. Without an argument the default SkillLimits apply; the tests of the bounds pass
    // small ones.
    base::Result<void> unpack(const files::SkillLimits& limits = {}) {
        return files::unpack_shipped_skills(templates.path(), session.path(), limits);
    }
    TempDir templates, session, scratch;
};

TEST_F(Skills, ArchivesOfEveryMethodUnpackAsUnzipDoes) {
    // The entries cover an explicit folder (scripts/), folders that exist only through a file's
    // path (deep/a/b), a file large enough to be worth compressing, and "." parts that have to
    // vanish: ./dot/./e.txt becomes dot/e.txt.
    const std::string entries =
        "    z.writestr('SKILL.md', '# skill\\n' * 50)\n"
        "    z.writestr('scripts/', '')\n"
        "    z.writestr('scripts/run.sh', 'echo hi\\n')\n"
        "    z.writestr('deep/a/b/c.txt', 'x' * 10000)\n"
        "    z.writestr('./dot/./e.txt', 'dots')\n";
    for (const char* method : {"zipfile.ZIP_STORED", "zipfile.ZIP_DEFLATED", "zipfile.ZIP_BZIP2", "zipfile.ZIP_LZMA"}) {
        // Emptying the source leaves one archive per round. The skill folder of the previous round
        // stays, and the next unpack() has to replace it.
        fs::remove_all(source());
        fs::create_directories(source());
        const fs::path archive = source() / "alpha.zip";
        ASSERT_TRUE(make_zip(archive, entries, method)) << method;
        ASSERT_TRUE(unpack()) << method;
        const auto ours = tree(skills() / "alpha");
        // '# skill' and its newline are 8 bytes, 50 times over 400. This check also covers LZMA,
        // for which the comparison with unzip below is left out.
        EXPECT_EQ(ours.at("SKILL.md").size(), 400u) << method;
        // Info-ZIP's unzip cannot read LZMA entries.
        if (!have_program("unzip") || std::string_view(method) == "zipfile.ZIP_LZMA") continue;
        const fs::path theirs = scratch.path() / method;
        // std::system returns a wait status with the exit code in its second byte, hence the
        // shift. Unzip's code 1 for mere warnings fails here too, so the reference tree comes from
        // a run without complaints.
        ASSERT_EQ(std::system(("unzip -qq -o " + archive.string() + " -d " + theirs.string() + " 2>/dev/null").c_str()) >> 8, 0) << method;
        EXPECT_EQ(ours, tree(theirs)) << method;
    }
}

// Two names go through the resolving: up/../f.txt drops `up` again and lands at the top as f.txt,
// while up/./g.txt keeps it and becomes up/g.txt. The folder `up` in the result is there for the
// second file.
TEST_F(Skills, DotDotThatStaysInsideIsResolved) {
    // Info-ZIP drops ".." parts; the skill's rule resolves them, as long as
    // they stay inside the archive's top.
    ASSERT_TRUE(make_zip(source() / "dots.zip", "    z.writestr('up/../f.txt', 'up and back')\n    z.writestr('up/./g.txt', 'g')\n"));
    ASSERT_TRUE(unpack());
    EXPECT_EQ(tree(skills() / "dots"), (std::map<std::string, std::string>{{"f.txt", "up and back"}, {"up", "/"}, {"up/g.txt", "g"}}));
}

TEST_F(Skills, InfoZipArchivesWithATopFolderGiveTheSameSkill) {
    if (!have_program("zip")) GTEST_SKIP() << "Info-ZIP's zip is not installed";
    const fs::path made = scratch.path() / "made";
    write_file(made / "beta/SKILL.md", "beta");
    write_file(made / "beta/lib/x.py", "print(1)");
    // An empty folder has no file whose path could bring it back, so it survives only if the
    // archive's own folder entry is honoured.
    fs::create_directories(made / "beta/empty");
    // Names in beta.zip start with beta/, the archive's name without its extension. That part is
    // taken off, so SKILL.md lands in skills/beta and not in skills/beta/beta.
    ASSERT_EQ(std::system(("cd " + made.string() + " && zip -qr " + (source() / "beta.zip").string() + " beta").c_str()), 0);
    // Zipped from within the folder, gamma.zip holds the same files without the leading beta/.
    // Both layouts must end in the same tree.
    ASSERT_EQ(std::system(("cd " + (made / "beta").string() + " && zip -qr " + (source() / "gamma.zip").string() + " .").c_str()), 0);
    ASSERT_TRUE(unpack());
    const auto beta = tree(skills() / "beta");
    EXPECT_EQ(beta, (std::map<std::string, std::string>{{"SKILL.md", "beta"}, {"empty", "/"}, {"lib", "/"}, {"lib/x.py", "print(1)"}}));
    // gamma's top folder is not named like the skill: the files come directly.
    EXPECT_EQ(tree(skills() / "gamma"), beta);
    if (have_program("unzip")) {
        // Unzip keeps the archive's top folder, so its result is compared from u/beta downwards.
        ASSERT_EQ(std::system(("unzip -qq " + (source() / "beta.zip").string() + " -d " + scratch.path().string() + "/u").c_str()), 0);
        EXPECT_EQ(beta, tree(scratch.path() / "u/beta"));
    }
}

TEST_F(Skills, CraftedZstdAndXzEntriesUnpack) {
    // zipfile cannot write methods 93 (zstd) and 95 (xz): the entries are
    // written by hand around data from the zstd program and Python's lzma.
    const std::string script = R"(
import struct, zlib, lzma, subprocess, sys
data = b"zstd and xz entries " * 500
def craft(path, method, comp):
    crc = zlib.crc32(data); n = b"payload.txt"
    lh = struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, method, 0, 0, crc, len(comp), len(data), len(n), 0) + n
    cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 63, 63, 0, method, 0, 0, crc, len(comp), len(data), len(n), 0, 0, 0, 0, 0, 0) + n
    body = lh + comp
    open(path, "wb").write(body + cd + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(cd), len(body), 0))
root = sys.stdin.read().strip()
craft(root + "/xz.zip", 95, lzma.compress(data, format=lzma.FORMAT_XZ))
try:
    craft(root + "/zstd.zip", 93, subprocess.run(["zstd", "-c", "-q"], input=data, capture_output=True, check=True).stdout)
except Exception:
    pass
print("made")
)";
    // The source folder's path goes to the script's standard input. The zstd step may fail without
    // failing the script, since that program is optional; value_or("") turns a Python run without
    // output into a failed assertion.
    ASSERT_TRUE(run_python(script, source().string()).value_or("").find("made") != std::string::npos);
    ASSERT_TRUE(unpack());
    // The text is 20 bytes long and repeated 500 times, which makes 10,000.
    EXPECT_EQ(read_file(skills() / "xz/payload.txt").size(), 10000u);
    // The archive exists only if the zstd program ran, so its absence drops this check and leaves
    // the xz one standing.
    if (fs::exists(source() / "zstd.zip")) {
        EXPECT_EQ(read_file(skills() / "zstd/payload.txt").size(), 10000u);
    }

}

TEST_F(Skills, Deflate64ArchivesOf7zUnpackToTheirSources) {
    if (!have_program("7z")) GTEST_SKIP() << "7z (which writes Deflate64 archives) is not installed";
    // Text, and bytes that repeat further back than deflate's 32 KiB reach
    // (distance codes 30 and 31), in a folder of the skill.
    const fs::path in = scratch.path() / "in";
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + " ";
    std::string noise;
    // A fixed seed gives the same bytes in each run. The unsigned arithmetic wraps at 32 bits by
    // definition, and the top byte is taken because the low bits of such a generator repeat after
    // short periods.
    std::uint32_t x = 12345;
    for (int i = 0; i < 40000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    write_file(in / "big.txt", text);
    // The second copy of the noise starts 40,001 bytes after the first, beyond the 32,768 that
    // plain deflate can reach but within Deflate64's 65,536. The bytes hardly repeat within one
    // copy, so good compression depends on those long distances.
    write_file(in / "lib/far.bin", noise + "-" + noise + noise.substr(0, 9000));
    write_file(in / "SKILL.md", "# deflate64\n");
    ASSERT_EQ(std::system(("cd " + in.string() + " && 7z a -tzip -mm=Deflate64 -mx=9 " + (source() / "d64.zip").string() + " . >/dev/null").c_str()), 0);
    // Every file entry but the small one 7z stores is Deflate64 indeed.
    auto methods = run_python("import zipfile\nprint(sorted({i.compress_type for i in zipfile.ZipFile(open(0).read().strip()).infolist() if i.file_size > 1000}))\n",
                              (source() / "d64.zip").string());
    ASSERT_TRUE(methods);
    // Number 9 is Deflate64 in the zip format. The list comes from a set, so a single 9 means that
    // no entry above 1000 bytes used another method; otherwise the test could pass without
    // decoding Deflate64.
    EXPECT_EQ(*methods, "[9]\n");
    auto unpacked = unpack();
    ASSERT_TRUE(unpacked) << unpacked.error()->debug();
    EXPECT_EQ(tree(skills() / "d64"), tree(in));
}

TEST_F(Skills, Deflate64StreamsWrittenByHandUnpackOrAreRefusedClearly) {
    // The parts of Deflate64 that 7z does not write (length code 285 with
    // its 16 extra bits, the largest distance) and damaged streams, as
    // single-entry archives (one with a ZIP64 directory); the file
    // `<name>.expected` holds the content.
    const std::string script = R"(
import struct, zlib, sys
class Bits:
    def __init__(s): s.acc, s.n, s.out = 0, 0, bytearray()
    def put(s, v, n):
        s.acc |= v << s.n; s.n += n
        while s.n >= 8: s.out.append(s.acc & 255); s.acc >>= 8; s.n -= 8
    def code(s, c, n):
        for i in range(n - 1, -1, -1): s.put((c >> i) & 1, 1)
    def align(s):
        if s.n: s.put(0, 8 - s.n)
def literal(w, b): w.code(0x30 + b, 8) if b < 144 else w.code(0x190 + b - 144, 9)
def symbol(w, v): w.code(v - 256, 7) if v < 280 else w.code(0xC0 + v - 280, 8)
def craft(path, comp, data, crc=None, size=None, zip64=False):
    crc = zlib.crc32(data) if crc is None else crc; size = len(data) if size is None else size; n = b"payload.bin"
    lh = struct.pack("<IHHHHHIIIHH", 0x04034b50, 21, 0, 9, 0, 0, crc, len(comp), size, len(n), 0) + n
    cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 21, 21, 0, 9, 0, 0, crc, len(comp), size, len(n), 0, 0, 0, 0, 0, 0) + n
    body = lh + comp
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(cd), len(body), 0)
    if zip64:
        # Sizes and offset in the ZIP64 extra field, the directory's place in
        # the ZIP64 end record.
        x = struct.pack("<HHQQQ", 1, 24, size, len(comp), 0)
        cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 9, 0, 0, crc, 2**32 - 1, 2**32 - 1, len(n), len(x), 0, 0, 0, 0, 2**32 - 1) + n + x
        end = (struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(cd), len(body)) +
               struct.pack("<IIQI", 0x07064b50, 0, len(body) + len(cd), 1) +
               struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 2**32 - 1, 2**32 - 1, 0))
    open(path, "wb").write(body + cd + end)
    open(path[:-4] + ".expected", "wb").write(data)
root = sys.stdin.read().strip()
# One literal, then length code 285 with 16 extra bits (65,538 bytes) at distance 1.
w = Bits(); w.put(1, 1); w.put(1, 2); literal(w, 97); symbol(w, 285); w.put(65535, 16); w.code(0, 5); symbol(w, 256); w.align()
long = bytes(w.out); craft(root + "/long.zip", long, b"a" * 65539)
craft(root + "/long64.zip", long, b"a" * 65539, zip64=True)
# A stored block, then 3 bytes from 49,153 back (distance code 31).
data = bytes((i * 131 + (i >> 7)) & 255 for i in range(50000))
w = Bits(); w.put(0, 1); w.put(0, 2); w.align(); w.out += struct.pack("<HH", len(data), len(data) ^ 0xffff) + data
w.put(1, 1); w.put(1, 2); symbol(w, 285); w.put(0, 16); w.code(31, 5); w.put(0, 14); symbol(w, 256); w.align()
craft(root + "/far.zip", bytes(w.out), data + data[50000 - 49153:50000 - 49153 + 3])
# Damaged: cut short, a wrong CRC-32, a distance before the start, a reserved block type.
craft(root + "/short.dmg", long[:4], b"a" * 65539)
craft(root + "/crc.dmg", long, b"a" * 65539, crc=1)
w = Bits(); w.put(1, 1); w.put(1, 2); symbol(w, 257); w.code(0, 5); symbol(w, 256); w.align()
craft(root + "/before.dmg", bytes(w.out), b"aaa")
w = Bits(); w.put(1, 1); w.put(3, 2); w.align()
craft(root + "/reserved.dmg", bytes(w.out), b"")
print("made")
)";
    // The script writes to scratch, not to the source folder, so that the loops below can bring in
    // one archive at a time and a damaged one cannot spoil the round of another.
    ASSERT_TRUE(run_python(script, scratch.path().string()).value_or("").find("made") != std::string::npos);
    // `long` yields 1 literal and 3 + 65,535 copied bytes, 65,539 in all; `long64` is the same
    // stream behind a ZIP64 directory. `far` yields 50,000 stored bytes and 3 copied from 49,153
    // back, 50,003 in all.
    for (const char* name : {"long", "long64", "far"}) {
        fs::remove_all(source());
        fs::create_directories(source());
        fs::copy_file(scratch.path() / (std::string(name) + ".zip"), source() / (std::string(name) + ".zip"));
        auto unpacked = unpack();
        ASSERT_TRUE(unpacked) << name << ": " << unpacked.error()->debug();
        EXPECT_EQ(read_file(skills() / name / "payload.bin"), read_file(scratch.path() / (std::string(name) + ".expected"))) << name;
    }

    // The declared size is held against the bound before anything is decoded.
    auto bounded = unpack({.max_entries = 10, .max_bytes = 50002});
    // The last round of the loop left far.zip in the source folder. Its 50,003 bytes are one more
    // than the bound of 50,002, so an off-by-one in the comparison would show here.
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error()->display(), "skill archive " + (source() / "far.zip").string() + " unpacks to more than 50002 bytes");

    // Pairs a damaged archive with the cause expected in the error. `before` asks for 3 bytes from
    // distance 1 while the output is still empty; `short` keeps the first 4 bytes of the long
    // stream; `crc` has intact data and a false checksum of 1.
    const std::vector<std::pair<const char*, const char*>> damaged = {
        {"short", "the stream ends before its last block"},
        {"crc", "the entry's CRC-32 does not match its data"},
        {"before", "a distance back past the start of the output"},
        {"reserved", "a block of the reserved type 3"},
    };
    for (const auto& [name, cause] : damaged) {
        fs::remove_all(source());
        fs::create_directories(source());
        // The rename to .zip makes the file count as an archive and also sets the skill's name,
        // which the expected message contains.
        fs::copy_file(scratch.path() / (std::string(name) + ".dmg"), source() / (std::string(name) + ".zip"));
        auto refused = unpack();
        ASSERT_FALSE(refused) << name;
        // display() names the target file and the archive alike for the four kinds of damage; the
        // particular cause is found in debug(), which is why the two are checked separately.
        EXPECT_EQ(refused.error()->display(), "failed to extract skill file " + (skills() / name / "payload.bin").string() + " from " +
                                                  (source() / (std::string(name) + ".zip")).string());
        EXPECT_NE(refused.error()->debug().find(cause), std::string::npos) << name << ": " << refused.error()->debug();
    }
}

TEST_F(Skills, NamesThatLeaveTheFolderAreRefusedBeforeAnythingOfThemIsWritten) {
    // Backslashes are escaped twice, once for C++ and once for Python: the archive holds
    // a\..\..\outside.txt. The climbing names go one level above the skill's folder:
    // a/../../outside.txt enters `a`, returns to the top and then leaves it.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"climb", "../outside.txt"},
        {"climb-deep", "a/../../outside.txt"},
        {"climb-backslash", "a\\\\..\\\\..\\\\outside.txt"},
        {"absolute", "/tmp/outside.txt"},
        {"drive", "C:/outside.txt"},
        {"skill-then-climb", "evil/../../outside.txt"},
    };
    for (const auto& [skill, name] : cases) {
        fs::remove_all(source());
        fs::create_directories(source());
        const fs::path archive = source() / (std::string(skill) + ".zip");
        // The harmless ok.txt stands before the bad name, so a refusal that comes midway has
        // something to clean up.
        ASSERT_TRUE(make_zip(archive, "    z.writestr('ok.txt', 'fine')\n    z.writestr('" + std::string(name) + "', 'escaped')\n")) << skill;
        auto refused = unpack();
        ASSERT_FALSE(refused) << skill;
        EXPECT_EQ(refused.error()->display(), "skill archive " + archive.string() + " contains an invalid entry path") << skill;
        // What came before the refused entry is removed with the refusal.
        EXPECT_FALSE(fs::exists(skills() / skill)) << skill;
        // One level above the skill's folder is skills(), two levels above is .codex: a name that
        // escaped would leave its file in one of these places.
        EXPECT_FALSE(fs::exists(skills() / "outside.txt"));
        EXPECT_FALSE(fs::exists(session.path() / ".codex/outside.txt"));
    }
    // The absolute name would land here, outside the temporary folders. The check needs a machine
    // where no such file existed before the test.
    EXPECT_FALSE(fs::exists("/tmp/outside.txt"));
}

TEST_F(Skills, LinksAreNeverMadeNorFollowed) {
    // An archive entry that is a link (as zip -y stores one) is skipped.
    const std::string link =
        "    info = zipfile.ZipInfo('escape')\n"
        "    info.create_system = 3\n"
        "    info.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
        "    z.writestr(info, '/etc')\n"
        "    z.writestr('escape/passwd', 'through the link')\n";
    // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr
    // are the file mode; the link type there and the content '/etc' make it a link. The second
    // entry then puts a file beneath the link's name.
    ASSERT_TRUE(make_zip(source() / "linked.zip", link));
    ASSERT_TRUE(unpack());
    EXPECT_FALSE(fs::is_symlink(skills() / "linked/escape"));
    // With the link skipped, `escape` is created as a real folder and passwd is an ordinary file
    // in it. Had the link been made and followed, the write would have gone to /etc/passwd.
    EXPECT_EQ(read_file(skills() / "linked/escape/passwd"), "through the link");

    // The agent left links in and instead of skill folders: they go, what
    // they point at stays.
    const fs::path outside = scratch.path() / "outside";
    write_file(outside / "keep.txt", "keep");
    fs::remove_all(skills() / "linked");
    // The place of the whole skill folder is now a link. Unpacking has to remove the link itself:
    // clearing the folder through it would delete keep.txt, and writing through it would put the
    // skill's files outside the session.
    fs::create_symlink(outside, skills() / "linked");
    ASSERT_TRUE(unpack());
    EXPECT_FALSE(fs::is_symlink(skills() / "linked"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    // The unpack before made `linked` a real folder again, so this link sits inside it and tests
    // the recursive removal, which must delete the link without entering it.
    fs::create_symlink(outside, skills() / "linked/inner");
    write_file(skills() / "linked/user.txt", "added by the user");
    ASSERT_TRUE(unpack());
    // A skill's folder is replaced as a whole when its archive is unpacked, so files added to it
    // do not last.
    EXPECT_FALSE(fs::exists(skills() / "linked/user.txt"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    // The skills folder itself replaced by a link: refused, nothing written there.
    fs::remove_all(skills());
    // One level higher the rule changes: a link in place of a single skill is replaced, but a link
    // in place of the skills folder is an error and ends the run before any skill is written.
    fs::create_symlink(outside, skills());
    auto refused = unpack();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()->display(), "failed to create session skills directory " + skills().string());
    EXPECT_FALSE(fs::exists(outside / "linked"));
}

TEST_F(Skills, BombsAndFloodsStopAtTheirBounds) {
    ASSERT_TRUE(make_zip(source() / "bomb.zip", "    z.writestr('zeros.bin', bytes(4 * 1024 * 1024))\n"));
    // 4 MiB of zeros deflate to a few kilobytes, so the archive's own size gives no warning.
    // Unpacked it is 4,194,304 bytes against a bound of 1,048,576.
    auto bomb = unpack({.max_entries = 100, .max_bytes = 1 << 20});
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error()->display(), "skill archive " + (source() / "bomb.zip").string() + " unpacks to more than 1048576 bytes");
    // What a refused archive had unpacked is gone at once, not at the next session.
    EXPECT_FALSE(fs::exists(skills() / "bomb")) << "the refused archive's partial extraction stayed";
    // The bomb would be refused again under the same byte bound, so it has to go before the next
    // error can be put down to flood.zip.
    fs::remove(source() / "bomb.zip");
    ASSERT_TRUE(make_zip(source() / "flood.zip", "    for i in range(12): z.writestr('f%d' % i, 'x')\n"));
    // Twelve entries of one byte stay far below the byte bound, so the entry bound of 10 is what
    // stops them.
    auto flood = unpack({.max_entries = 10, .max_bytes = 1 << 20});
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error()->display(), "skill archive " + (source() / "flood.zip").string() + " holds more than 10 entries");
    EXPECT_FALSE(fs::exists(skills() / "flood")) << "the refused archive's partial extraction stayed";
}

TEST_F(Skills, WhatCountsAsAnArchive) {
    // Missing source folder, or a file in its place: nothing to do.
    fs::remove_all(source());
    EXPECT_TRUE(unpack());
    write_file(source(), "not a folder");
    EXPECT_TRUE(unpack());
    // The plain file has to go first: create_directories cannot make a folder where a file stands.
    fs::remove(source());
    fs::create_directories(source());
    // The extension is compared with its case, so .ZIP is passed over, and a file called just .zip
    // has no name left for a skill. Both are valid archives, which shows that the name alone
    // decides.
    ASSERT_TRUE(make_zip(source() / "upper.ZIP", "    z.writestr('a', 'a')\n"));
    ASSERT_TRUE(make_zip(source() / ".zip", "    z.writestr('a', 'a')\n"));
    write_file(source() / "notes.txt", "ignored");
    EXPECT_TRUE(unpack());
    // is_empty throws for a missing path, so this also shows that the skills folder exists
    // although no archive was unpacked.
    EXPECT_TRUE(fs::is_empty(skills()));
    // A folder named like an archive is one, and cannot be opened.
    fs::create_directories(source() / "folder.zip");
    auto refused = unpack();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()->display(), "failed to open skill archive " + (source() / "folder.zip").string());
    fs::remove(source() / "folder.zip");
    // This file can be opened but has no zip directory, so the failure comes one step later than
    // the folder's and says "read" where that one says "open".
    write_file(source() / "garbage.zip", "this is no zip archive");
    auto garbage = unpack();
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error()->display(), "failed to read skill archive " + (source() / "garbage.zip").string());
    // Skill folders no archive names are left alone.
    fs::remove(source() / "garbage.zip");
    // The folder stands for a skill that no archive provides. Replacement goes by the names of the
    // archives, not by clearing skills() as a whole.
    write_file(skills() / "mine/keep.txt", "mine");
    EXPECT_TRUE(unpack());
    EXPECT_EQ(read_file(skills() / "mine/keep.txt"), "mine");
}

}  // namespace
}  // namespace ai_skills_test
