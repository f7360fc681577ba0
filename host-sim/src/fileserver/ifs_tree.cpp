/*
 * Turns slash-separated paths into entries from two sources: a disk folder at root_, and a tree
 * under QSYS.LIB whose contents come from the host's state database. resolve() walks a path and
 * gives a Node, which may describe something that does not exist yet; stat() turns a Node into an
 * Entry, and children() does so for the contents of a directory. list() joins the three and adds
 * wildcard matching. Database work runs under the state lock, and some methods call others while
 * they hold it, so the same thread must be able to take that lock again.
 */
#include "host-sim/src/fileserver/ifs_tree.hpp"

#include "host-sim/src/fileserver/members.hpp"
#include "host-sim/src/programs/db_files.hpp"
#include "host-sim/src/state/sql.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>

namespace hostsim::fileserver {
namespace fs = std::filesystem;

// Changes only the bytes a to z, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// through, so the length stays the same.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool has_wildcard(std::string_view c) { return c.find_first_of("*?") != std::string_view::npos; }

namespace {

// Reads the character's length from its first byte, so 0xC3 gives 2. The result is cut to the
// bytes that remain, which keeps a truncated character from running past the end. The index must
// be below s.size(); the result is then at least 1, so callers always advance.
std::size_t utf8_length(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - at);
}

// Folding covers ASCII letters only: "a" equals "A", but an accented letter differs from its
// capital.
bool same_char(std::string_view a, std::string_view b, bool fold) {
    if (a.size() != b.size()) return false;
    if (!fold) return a == b;
    return ascii_upper(a) == ascii_upper(b);
}

// Drops empty pieces, so "/a//b/" gives a and b, while "" and "/" give an empty list.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Splits at the last dot and uppercases both halves: "a.b.file" gives "A.B" and "FILE". A name
// whose only dot comes first has no extension and keeps that dot.
std::pair<std::string, std::string> split_extension(const std::string& component) {
    auto dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0) return {ascii_upper(component), {}};
    return {ascii_upper(component.substr(0, dot)), ascii_upper(component.substr(dot + 1))};
}

// QSYS.LIB has no disk folder: it shows the time the host started.
const std::int64_t kHostStarted = static_cast<std::int64_t>(std::time(nullptr));
std::int64_t qsys_root_time() { return kHostStarted; }

Entry disk_entry(const std::string& name, const struct stat& st) {
    Entry e;
    e.name = name;
    if (S_ISDIR(st.st_mode)) e.type = kTypeDirectory;
    else if (S_ISLNK(st.st_mode)) e.type = kTypeSymlink;
    else e.type = kTypeFile;
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.created = st.st_ctim.tv_sec;
    e.modified = st.st_mtim.tv_sec;
    // Nanoseconds become whole microseconds, 1500000 giving 1500; the value stays below one
    // million and fits 32 bits.
    e.modified_usec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec / 1000);
    e.accessed = st.st_atim.tv_sec;
    e.accessed_usec = static_cast<std::uint32_t>(st.st_atim.tv_nsec / 1000);
    // Looks at the owner's write bit alone, not at whether this process may write. Links are never
    // marked read-only.
    e.read_only = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    if (S_ISREG(st.st_mode)) e.ccsid = 1208;
    return e;
}

// A source member: its size is its records' text fields.
Entry source_member_entry(std::string name, const state::MemberInfo& m, std::int64_t records,
                          const state::SourceFileInfo& f) {
    Entry e;
    e.name = std::move(name);
    e.type = kTypeFile;
    e.created = m.created;
    e.modified = e.accessed = m.changed;
    e.modified_usec = e.accessed_usec = static_cast<std::uint32_t>(m.changed_usec);
    // Counts each record without 12 of its bytes: 10 records of length 92 give 10 * 80 = 800. Both
    // factors are held at zero or above, because a negative number cast to unsigned would become a
    // huge size.
    e.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, records)) *
             static_cast<std::uint64_t>(std::max(0, f.record_length - 12));
    e.ccsid = static_cast<std::uint16_t>(f.ccsid);
    return e;
}

}  // namespace

// The pattern must cover the whole name. '*' stands for any run of characters, even none, and '?'
// for one UTF-8 character, not one byte.
bool wildcard_match(std::string_view p, std::string_view n, bool fold) {
    // Iterative match with one backtrack point for the last '*'.
    std::size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            // The star first takes nothing; star and mark record where to resume if that choice
            // fails.
            star = pi++;
            mark = ni;
            continue;
        }
        if (pi < p.size()) {
            auto nl = utf8_length(n, ni);
            if (p[pi] == '?') {
                ++pi;
                ni += nl;
                continue;
            }
            auto pl = utf8_length(p, pi);
            if (same_char(p.substr(pi, pl), n.substr(ni, nl), fold)) {
                pi += pl;
                ni += nl;
                continue;
            }
        }
        // On a mismatch the last star takes one more character and the rest of the pattern is
        // tried again. With "*ab" against "aab", 'b' fails on the second 'a', mark moves from 0 to
        // 1, and "ab" then matches. Without an earlier star there is nothing to retry.
        if (star == std::string_view::npos) return false;
        pi = star + 1;
        // Moves by a whole character, so a retry does not start inside a multi-byte one.
        mark += utf8_length(n, mark);
        ni = mark;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up here, so anything left other than stars is a failure: "ab?" does not
    // match "ab", but "ab*" does.
    return pi == p.size();
}

// job may be null, in which case QTEMP is reported as missing. An empty root leaves only paths
// under QSYS.LIB resolvable.
IfsTree::IfsTree(Host& host, const state::Job* job, fs::path root) : host_(host), job_(job), root_(std::move(root)) {}

// Needs at least one part. If only the last part is missing, it returns a node with exists false;
// if something above it is missing or cannot hold children, it returns nullopt and sets failure.
std::optional<Node> IfsTree::qsys_node(const std::vector<std::string>& parts, std::uint16_t& failure) const {
    // parts[0] is QSYS.LIB in any case.
    Node n;
    n.qsys = true;
    n.name = parts.back();
    auto& st = *host_.state;
    auto lock = st.lock();
    if (parts.size() == 1) {
        n.exists = true;
        return n;
    }
    auto [first, first_ext] = split_extension(parts[1]);
    std::size_t next = 2;
    if (first_ext == "LIB") {
        n.q.level = QsysLevel::Library;
        // QTEMP belongs to a job, so the name is swapped for that job's own key before the lookup.
        n.q.library = (first == "QTEMP" && job_) ? job_->qtemp_key() : first;
        n.exists = first != "QTEMP" || job_ ? st.library_exists(n.q.library) : false;
        // Keys of this form cannot be reached by typing them. The test uses the typed name, not
        // the translated key, so plain QTEMP still works.
        if (first.rfind("QTEMP#", 0) == 0) n.exists = false;
        if (parts.size() == 2) return n;
        if (!n.exists) {
            failure = rc::kPathNotFound;
            return std::nullopt;
        }
    } else {
        // A second part without .LIB names an object of QSYS itself. Setting next to 1 makes the
        // code below read parts[1] as the object, where /QSYS.LIB/L.LIB/F.FILE has it at parts[2].
        n.q.library = "QSYS";
        next = 1;
    }
    // An object of the library.
    auto [obj, ext] = split_extension(parts[next]);
    n.q.level = QsysLevel::Object;
    n.q.object = obj;
    // The extension becomes the stored type, so F.FILE looks up type *FILE. A name without an
    // extension gives a bare "*", which the empty check below turns into a missing object.
    n.q.type = "*" + ext;
    n.exists = !ext.empty() && st.object(n.q.library, obj, n.q.type).has_value();
    if (parts.size() == next + 1) return n;
    // Only an existing *FILE has children, and they go one level deep.
    if (!n.exists || n.q.type != "*FILE" || parts.size() > next + 2) {
        failure = rc::kPathNotFound;
        return std::nullopt;
    }
    auto [mbr, mext] = split_extension(parts[next + 1]);
    n.q.level = QsysLevel::Member;
    n.q.member = mbr;
    n.exists = mext == "MBR" && st.member_exists(n.q.library, n.q.object, mbr);
    if (!n.exists && mext == "MBR") {
        // Not a source member, so the database files are tried. The flag set here tells stat()
        // which of the two to read from.
        auto file = programs::find_db_file(st, n.q.library, n.q.object);
        if (file && file->kind != programs::FileKind::Source && programs::db_member(st, *file, mbr)) {
            n.exists = true;
            n.q.database_member = true;
        }
    }
    return n;
}

// A missing last component is returned as a node with exists false, with its would-be disk path
// filled in; a missing one earlier is an error. follow_last decides whether a link at the end is
// followed or returned as itself. pending holds the components still to visit, done those already
// accepted.
std::expected<Node, std::uint16_t> IfsTree::resolve(std::string_view path, bool follow_last) const {
    std::deque<std::string> pending;
    for (auto& c : split_path(path)) pending.push_back(std::move(c));
    std::vector<std::string> done;
    int hops = 0;
    bool in_qsys = false;
    std::string last_spelling;
    while (!pending.empty()) {
        std::string c = std::move(pending.front());
        pending.pop_front();
        // An embedded NUL would cut the name short once it reaches c_str(), so another file would
        // be looked up.
        if (c.size() > kMaxComponent || c.find('\0') != std::string::npos) return std::unexpected(rc::kBadName);
        if (c == ".") continue;
        if (c == "..") {
            // At the root there is nothing to pop, so ".." stays there. Links have already been
            // replaced by their targets in done, so ".." after a link leads to the target's
            // parent.
            if (!done.empty()) done.pop_back();
            in_qsys = !done.empty() && ascii_upper(done[0]) == "QSYS.LIB";
            continue;
        }
        // The name is special only as the first component, and it wins over a disk folder of the
        // same name.
        if (done.empty() && ascii_upper(c) == "QSYS.LIB") in_qsys = true;
        if (in_qsys) {
            // Parts of the database tree are collected unchecked and judged together by
            // qsys_node() once the path ends.
            done.push_back(std::move(c));
            continue;
        }
        if (root_.empty()) return std::unexpected(rc::kPathNotFound);
        fs::path real = root_;
        for (const auto& d : done) real /= d;
        real /= c;
        struct stat st {};
        // lstat shows a link as a link, which the code below needs in order to follow it inside
        // root_.
        if (::lstat(real.c_str(), &st) != 0) {
            if (!pending.empty()) return std::unexpected(rc::kPathNotFound);
            Node n;
            n.disk = real;
            n.name = c;
            n.exists = false;
            return n;
        }
        bool last = pending.empty();
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            // Counts links over the whole walk, so links that point at each other end in an error.
            if (++hops > kMaxLinkHops) return std::unexpected(rc::kPathNotFound);
            std::string target(4096, '\0');
            auto len = ::readlink(real.c_str(), target.data(), target.size());
            if (len <= 0) return std::unexpected(rc::kPathNotFound);
            // readlink returns a length and writes no terminator.
            target.resize(static_cast<std::size_t>(len));
            auto parts = split_path(target);
            // Pushed in reverse to keep the order: target "x/y" with "z" pending becomes x, y, z.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(*it);
            // An absolute target starts again at root_, not at the machine's own root. A relative
            // one continues from the folder that holds the link.
            if (!target.empty() && target[0] == '/') {
                done.clear();
                in_qsys = false;
            }
            if (pending.empty()) {
                // A link to "/": the root itself.
                Node n;
                n.disk = root_;
                n.exists = true;
                n.name = c;
                return n;
            }
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(rc::kPathNotFound);
        last_spelling = c;
        done.push_back(std::move(c));
        if (last) {
            Node n;
            n.disk = real;
            n.exists = true;
            // Can be true only when follow_last is false, since otherwise the link was followed
            // above.
            n.link = S_ISLNK(st.st_mode);
            n.name = last_spelling;
            return n;
        }
    }
    if (in_qsys) {
        std::uint16_t failure = rc::kPathNotFound;
        auto n = qsys_node(done, failure);
        if (!n) return std::unexpected(failure);
        return *n;
    }
    // Reached when the path is empty or ends in "." or "..", as in "/" or "/a/b/..". Everything in
    // done was found on the way, so the node exists; the root has an empty name.
    Node n;
    n.disk = root_;
    for (const auto& d : done) n.disk /= d;
    n.exists = true;
    n.name = done.empty() ? std::string() : done.back();
    return n;
}

// A *FILE counts as a directory because its members are its children. An unfollowed link does not,
// even if it points to a directory.
bool IfsTree::is_directory(const Node& n) const {
    if (!n.exists) return false;
    if (n.qsys) {
        if (n.q.level == QsysLevel::Root || n.q.level == QsysLevel::Library) return true;
        return n.q.level == QsysLevel::Object && n.q.type == "*FILE";
    }
    if (n.link) return false;
    struct stat st {};
    return ::stat(n.disk.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file object and its members share the CCSID of the source file. Any other database object
// gives nullopt.
std::optional<std::uint16_t> IfsTree::data_ccsid(const Node& n) const {
    if (!n.qsys) return 1208;
    auto lock = host_.state->lock();
    if (n.q.level == QsysLevel::Member || (n.q.level == QsysLevel::Object && n.q.type == "*FILE")) {
        if (auto f = host_.state->source_file(n.q.library, n.q.object)) return static_cast<std::uint16_t>(f->ccsid);
    }
    return std::nullopt;
}

// Gives nullopt for a node that does not exist, and also for one that vanished after it was
// resolved.
std::optional<Entry> IfsTree::stat(const Node& n) const {
    if (!n.exists) return std::nullopt;
    if (!n.qsys) {
        struct stat st {};
        int r = n.link ? ::lstat(n.disk.c_str(), &st) : ::stat(n.disk.c_str(), &st);
        if (r != 0) return std::nullopt;
        return disk_entry(n.name, st);
    }
    auto& s = *host_.state;
    auto lock = s.lock();
    Entry e;
    e.name = n.name;
    switch (n.q.level) {
        case QsysLevel::Root:
            e.type = kTypeDirectory;
            e.created = e.modified = e.accessed = qsys_root_time();
            return e;
        case QsysLevel::Library: {
            e.type = kTypeDirectory;
            // Without a *LIB object the library is still returned, with its times left at their
            // defaults.
            if (auto o = s.object("QSYS", n.q.library, "*LIB")) e.created = e.modified = e.accessed = o->created;
            return e;
        }
        case QsysLevel::Object: {
            auto o = s.object(n.q.library, n.q.object, n.q.type);
            if (!o) return std::nullopt;
            e.type = n.q.type == "*FILE" ? kTypeDirectory : kTypeFile;
            e.created = e.modified = e.accessed = o->created;
            // data_ccsid() takes the state lock again while this method holds it.
            if (n.q.type == "*FILE") e.ccsid = data_ccsid(n);
            return e;
        }
        case QsysLevel::Member: {
            if (n.q.database_member) {
                auto file = programs::find_db_file(s, n.q.library, n.q.object);
                if (!file) return std::nullopt;
                auto m = programs::db_member(s, *file, n.q.member);
                if (!m) return std::nullopt;
                e.type = kTypeFile;
                e.created = m->created;
                e.modified = e.accessed = m->changed;
                e.modified_usec = static_cast<std::uint32_t>(m->changed_usec);
                const auto records = std::max<std::int64_t>(0, programs::db_record_count(s, *file, n.q.member));
                // Uses the full record length, unlike source members: 5 records of length 100 give
                // 500.
                e.size =
                    static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(std::max(0, file->record_length));
                e.ccsid = static_cast<std::uint16_t>(file->ccsid);
                return e;
            }
            auto m = s.member(n.q.library, n.q.object, n.q.member);
            auto f = s.source_file(n.q.library, n.q.object);
            if (!m || !f) return std::nullopt;
            return source_member_entry(n.name, *m, s.record_count(n.q.library, n.q.object, n.q.member), *f);
        }
    }
    return std::nullopt;
}

// keep is an optional early filter, applied only to the disk listing and its added QSYS.LIB entry.
// Database listings ignore it, so a caller that needs an exact result must filter again.
std::expected<std::vector<Entry>, std::uint16_t> IfsTree::children(
    const Node& dir, const std::function<bool(std::string_view)>& keep) const {
    std::vector<Entry> out;
    if (!dir.qsys) {
        // The pointer closes the directory on every way out.
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.disk.c_str()), ::closedir);
        if (!listing) return std::unexpected(rc::kPathNotFound);
        // Each entry is looked at relative to the open directory: one name to
        // resolve instead of the whole path.
        const int at = ::dirfd(listing.get());
        while (const dirent* d = ::readdir(listing.get())) {
            const std::string_view name = d->d_name;
            if (name == "." || name == ".." || (keep && !keep(name))) continue;
            struct stat st {};
            // An entry deleted since it was read is skipped rather than failing the listing. Links
            // are described as themselves.
            if (::fstatat(at, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            out.push_back(disk_entry(std::string(name), st));
        }
        if (dir.disk == root_) {
            bool shown =
                std::any_of(out.begin(), out.end(), [](const Entry& e) { return ascii_upper(e.name) == "QSYS.LIB"; });
            // Added only when the disk listing has no such name in any case, so it does not appear
            // twice.
            if (!shown && (!keep || keep("QSYS.LIB"))) {
                Entry q;
                q.name = "QSYS.LIB";
                q.type = kTypeDirectory;
                q.created = q.modified = q.accessed = qsys_root_time();
                out.push_back(q);
            }
        }
        return out;
    }
    auto& s = *host_.state;
    auto lock = s.lock();
    // One statement per listing: the objects with the CCSID of those that are
    // source files.
    auto add_objects = [&](const std::string& library) {
        // The left join keeps objects that have no source file row; their ccsid column is then
        // NULL and the entry keeps its default.
        state::Statement q(s.db(),
                           "SELECT o.name, o.type, o.created, f.ccsid FROM objects o LEFT JOIN source_files f "
                           "ON o.type = '*FILE' AND f.library = o.library AND f.name = o.name "
                           "WHERE o.library = ? ORDER BY o.name, o.type");
        q.bind(1, library);
        while (q.row()) {
            const auto type = q.text(1);
            Entry e;
            // Turns type *FILE into the suffix .FILE by dropping the star. The empty check matters
            // because substr(1) on an empty string throws.
            e.name = q.text(0) + "." + type.substr(type.empty() ? 0 : 1);
            e.type = type == "*FILE" ? kTypeDirectory : kTypeFile;
            e.created = e.modified = e.accessed = q.integer(2);
            if (type == "*FILE" && sqlite3_column_type(q.get(), 3) != SQLITE_NULL)
                e.ccsid = static_cast<std::uint16_t>(q.integer(3));
            out.push_back(std::move(e));
        }
    };
    switch (dir.q.level) {
        case QsysLevel::Root: {
            // Leaves out the QTEMP# keys; the caller's own temporary library is added below under
            // its plain name.
            state::Statement q(
                s.db(),
                "SELECT name, created FROM libraries WHERE name NOT LIKE 'QTEMP#%' AND name <> 'QSYS' ORDER BY name");
            while (q.row()) {
                Entry e;
                e.name = q.text(0) + ".LIB";
                e.type = kTypeDirectory;
                e.created = e.modified = e.accessed = q.integer(1);
                out.push_back(std::move(e));
            }
            if (job_ && s.library_exists(job_->qtemp_key())) {
                Entry e;
                e.name = "QTEMP.LIB";
                e.type = kTypeDirectory;
                out.push_back(std::move(e));
            }
            // Objects of QSYS appear directly at the root, matching how qsys_node() reads a second
            // part without .LIB.
            add_objects("QSYS");
            return out;
        }
        case QsysLevel::Library:
            add_objects(dir.q.library);
            return out;
        case QsysLevel::Object: {
            if (dir.q.type != "*FILE") return std::unexpected(rc::kPathNotFound);
            auto file = programs::find_db_file(s, dir.q.library, dir.q.object);
            // A file object with no database file behind it lists as empty, not as an error.
            if (!file) return out;
            if (file->kind == programs::FileKind::Source) {
                // One statement for the members and their sizes.
                auto f = s.source_file(dir.q.library, dir.q.object);
                if (!f) return out;
                for (const auto& m : s.members_with_record_counts(dir.q.library, dir.q.object))
                    out.push_back(source_member_entry(m.member.name + ".MBR", m.member, m.records, *f));
                return out;
            }
            for (const auto& m : programs::db_members(s, *file)) {
                Node child = dir;
                child.q.level = QsysLevel::Member;
                child.q.member = m.name;
                child.q.database_member = file->kind != programs::FileKind::Source;
                child.name = m.name + ".MBR";
                // A member that stat() can no longer find is left out.
                if (auto e = stat(child)) out.push_back(std::move(*e));
            }
            return out;
        }
        case QsysLevel::Member:
            return std::unexpected(rc::kPathNotFound);
    }
    return out;
}

// Wildcards count only in the last component. A plain name gives exactly one entry or
// kFileNotFound, while a pattern that matches nothing gives kNoMoreFiles.
std::expected<std::vector<Entry>, std::uint16_t> IfsTree::list(std::string_view pattern) const {
    auto slash = pattern.rfind('/');
    std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
    if (!has_wildcard(last)) {
        // A link named directly is reported as itself, whereas the parent of a pattern is
        // followed.
        auto n = resolve(pattern, false);
        if (!n) return std::unexpected(n.error());
        if (!n->exists) return std::unexpected(rc::kFileNotFound);
        auto e = stat(*n);
        if (!e) return std::unexpected(rc::kFileNotFound);
        return std::vector<Entry>{std::move(*e)};
    }
    std::string parent(slash == std::string_view::npos ? std::string_view("/") : pattern.substr(0, slash));
    if (parent.empty()) parent = "/";
    auto dir = resolve(parent, true);
    if (!dir) return std::unexpected(dir.error());
    if (!dir->exists || !is_directory(*dir)) return std::unexpected(rc::kPathNotFound);
    // A pattern that names few of many files reads the attributes of those few.
    auto all = children(*dir, [&](std::string_view name) { return wildcard_match(last, name, dir->qsys); });
    if (!all) return std::unexpected(all.error());
    std::vector<Entry> out;
    for (auto& e : *all) {
        // Repeats the match because database listings come back unfiltered. Case is ignored only
        // there, so "abc*" finds ABC.LIB but not a disk file named ABC.
        if (wildcard_match(last, e.name, dir->qsys)) out.push_back(std::move(e));
    }
    if (out.empty()) return std::unexpected(rc::kNoMoreFiles);
    return out;
}

}  // namespace hostsim::fileserver
