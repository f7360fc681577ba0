/*
 * Turns the manifest's JSON bytes into a Manifest and refuses unknown, missing or mistyped keys
 * with a text naming the key. read_manifest parses under size and depth limits, read_records walks
 * the result through Record views, and the row types at the end decode the inventory and owner
 * lists. Rules that join several values, such as version against selection kind, are checked after
 * the walk. Records and lists point into the parsed JSON value, which therefore has to outlive
 * them; the finished manifest holds its own strings.
 */
#include "mount/src/archive_import/package/manifest_reader.hpp"

#include "base/json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <initializer_list>
#include <limits>
#include <string>

namespace voduzo::archive_import::package {

namespace fmt = voduzo::package;
namespace json = boost::json;

namespace {

// The deepest record is an item of a selection's list: object, object, array, object.
constexpr std::size_t kMaxDepth = 4;

base::BoxedError fail(std::string text) { return base::text_error(std::move(text)); }

// One record of the manifest: its object, the keys it may hold, and typed
// access that reports what is missing or of the wrong type.
class Record {
public:
    // Keeps a reference to the object and a copy of the path, so a Record must not outlive the
    // JSON value it looks at. The path is empty for the top object and serves just the error
    // texts.
    Record(const json::object& object, std::string path) : object_(object), path_(std::move(path)) {}

    // Unknown keys are looked for first, so an object with both a misspelt and a missing key is
    // reported for the misspelt one. Types are not looked at here; the typed getters do that.
    base::Result<void> only(std::initializer_list<std::string_view> required,
                            std::initializer_list<std::string_view> optional = {}) const {
        for (const auto& item : object_) {
            bool known = false;
            for (auto k : required) known = known || item.key() == k;
            for (auto k : optional) known = known || item.key() == k;
            if (!known) return std::unexpected(fail("Unknown manifest key " + where(item.key())));
        }
        for (auto k : required) {
            if (!object_.contains(k)) return std::unexpected(fail("Missing manifest key " + where(k)));
        }
        return {};
    }

    base::Result<std::string> text(std::string_view key) const {
        const auto* v = object_.if_contains(key);
        if (v == nullptr) return std::unexpected(missing(key));
        if (!v->is_string()) return std::unexpected(fail("Manifest key " + where(key) + " must be a string"));
        return std::string(v->get_string());
    }

    // The maximum is inclusive. Callers that narrow the result pass the limit of the smaller type,
    // which makes their cast lossless.
    base::Result<std::uint64_t> number(std::string_view key, std::uint64_t maximum) const {
        const auto* v = object_.if_contains(key);
        if (v == nullptr) return std::unexpected(missing(key));
        std::uint64_t n = 0;
        // Boost.JSON can hold an integer as signed or unsigned, so both forms are accepted. A
        // value held as a double is refused even when it is whole, as with 1.0.
        if (v->is_uint64()) {
            n = v->get_uint64();
        } else if (v->is_int64() && v->get_int64() >= 0) {
            n = static_cast<std::uint64_t>(v->get_int64());
        } else {
            return std::unexpected(fail("Manifest key " + where(key) + " must be a non-negative integer"));
        }
        if (n > maximum) return std::unexpected(fail("Manifest key " + where(key) + " is out of range"));
        return n;
    }

    base::Result<Record> record(std::string_view key) const {
        const auto* v = object_.if_contains(key);
        if (v == nullptr) return std::unexpected(missing(key));
        if (!v->is_object()) return std::unexpected(fail("Manifest key " + where(key) + " must be an object"));
        return Record(v->get_object(), where(key));
    }

    base::Result<std::vector<Record>> records(std::string_view key) const {
        const auto* v = object_.if_contains(key);
        if (v == nullptr) return std::unexpected(missing(key));
        if (!v->is_array()) return std::unexpected(fail("Manifest key " + where(key) + " must be an array"));
        std::vector<Record> out;
        for (const auto& element : v->get_array()) {
            if (!element.is_object()) return std::unexpected(fail("Manifest key " + where(key) + " must hold objects"));
            // Elements share one path without an index: an item of the selection lacking its name
            // is reported as "Missing manifest key selection.items[].name".
            out.emplace_back(element.get_object(), where(key) + "[]");
        }
        return out;
    }

    // The elements of a list, whatever they are.
    base::Result<const json::array*> list(std::string_view key) const {
        const auto* v = object_.if_contains(key);
        if (v == nullptr) return std::unexpected(missing(key));
        if (!v->is_array()) return std::unexpected(fail("Manifest key " + where(key) + " must be an array"));
        // The pointer leads into the parsed document and is not a copy; it stays valid as long as
        // that document does.
        return &v->get_array();
    }

private:
    base::BoxedError missing(std::string_view key) const { return fail("Missing manifest key " + where(key)); }
    std::string where(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

    const json::object& object_;
    std::string path_;
};

// Evaluates the expression once, returns its error from the enclosing function, or moves the value
// into a new variable. It expands to several statements and declares two names, so it cannot be
// the body of an if without braces, and a name can be used once per scope.
#define QV_TRY(var, expr)                                         \
    auto var##_result = (expr);                                   \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

// For results whose value is not needed. Its variable lives inside the if, so the macro can be
// repeated within one scope.
#define QV_CHECK(expr)                                       \
    if (auto check_result = (expr); !check_result) return std::unexpected(check_result.error())

// Reads the records in a fixed order and stops at the first error. The version goes back through
// the reference because read_manifest compares it with the selection kind once that is known.
base::Result<fmt::Manifest> read_records(const json::object& top, std::uint32_t& version) {
    fmt::Manifest m;
    Record root(top, "");
    QV_CHECK(root.only({"format", "version", "createdAtUnixSeconds", "producer", "selection", "save", "archive"}));
    QV_TRY(format, root.text("format"));
    // The limit makes the cast to 32 bits below lossless.
    QV_TRY(version_number, root.number("version", std::numeric_limits<std::uint32_t>::max()));
    QV_TRY(created, root.number("createdAtUnixSeconds", std::numeric_limits<std::uint64_t>::max()));
    m.created_at_unix_seconds = created;
    version = static_cast<std::uint32_t>(version_number);

    QV_TRY(producer, root.record("producer"));
    QV_CHECK(producer.only({"application", "adapterVersion"}));
    QV_TRY(application, producer.text("application"));
    QV_TRY(adapter, producer.text("adapterVersion"));
    // Copied rather than moved, since the length of adapter is still checked at the end of the
    // function.
    m.adapter_version = adapter;

    QV_TRY(selection, root.record("selection"));
    // The kind has to be read before the key check, because it decides which keys the selection
    // may hold. A library selection with "items", for instance, fails with "Unknown manifest key
    // selection.items".
    QV_TRY(kind, selection.text("kind"));
    if (kind == "library") {
        m.kind = fmt::SelectionKind::Library;
        QV_CHECK(selection.only({"kind", "sourceLibrary"}));
    } else if (kind == "objects") {
        m.kind = fmt::SelectionKind::Objects;
        QV_CHECK(selection.only({"kind", "sourceLibrary", "items"}));
        QV_TRY(items, selection.records("items"));
        for (const auto& item : items) {
            QV_CHECK(item.only({"name", "objectType"}));
            QV_TRY(name, item.text("name"));
            QV_TRY(type, item.text("objectType"));
            m.objects.push_back(fmt::ObjectItem{std::move(name), std::move(type)});
        }
    } else if (kind == "members") {
        m.kind = fmt::SelectionKind::Members;
        QV_CHECK(selection.only({"kind", "sourceLibrary", "sourceFile", "items"}));
        QV_TRY(file, selection.text("sourceFile"));
        m.source_file = std::move(file);
        QV_TRY(items, selection.records("items"));
        for (const auto& item : items) {
            QV_CHECK(item.only({"name"}));
            QV_TRY(name, item.text("name"));
            m.members.push_back(std::move(name));
        }
    } else {
        return std::unexpected(fail("Unknown selection kind in the manifest"));
    }
    // Every accepted kind requires this key, so it is read once after the branches.
    QV_TRY(library, selection.text("sourceLibrary"));
    m.source_library = std::move(library);

    QV_TRY(save, root.record("save"));
    QV_CHECK(save.only({"requestedTargetRelease", "savedInventory", "savedOwners"}, {"sourceNameCcsid"}));
    QV_TRY(release, save.text("requestedTargetRelease"));
    m.requested_target_release = std::move(release);
    QV_TRY(inventory, save.list("savedInventory"));
    // Rows are passed on as raw JSON values instead of Records, because a row may be an array as
    // well as an object.
    for (const auto& element : *inventory) {
        QV_TRY(row, fmt::Inventory::deserialize(element, "save.savedInventory"));
        m.inventory.push_back(std::move(row));
    }
    QV_TRY(owners, save.list("savedOwners"));
    for (const auto& element : *owners) {
        QV_TRY(row, fmt::Owner::deserialize(element, "save.savedOwners"));
        m.owners.push_back(std::move(row));
    }
    // The key is optional, and number() would report its absence as an error, so its presence is
    // tested first. at() and get_object() cannot fail here, since root.record("save") has already
    // succeeded.
    if (top.at("save").get_object().contains("sourceNameCcsid")) {
        QV_TRY(ccsid, save.number("sourceNameCcsid", 0xFFFF));
        m.source_name_ccsid = static_cast<std::uint16_t>(ccsid);
    }

    QV_TRY(archive, root.record("archive"));
    QV_CHECK(archive.only({"entry", "sizeBytes", "sha256"}));
    QV_TRY(entry, archive.text("entry"));
    // Any unsigned 64-bit size passes at this point; read_manifest applies the caller's maximum
    // and the record-size rule.
    QV_TRY(size, archive.number("sizeBytes", std::numeric_limits<std::uint64_t>::max()));
    QV_TRY(sha, archive.text("sha256"));
    m.archive_bytes = size;
    m.archive_sha256 = std::move(sha);

    // These values are compared after the whole walk, so a manifest that also has a missing or
    // mistyped key gets the more precise text about that key instead.
    if (format != fmt::kFormat || entry != fmt::kArchiveEntry || application != fmt::kApplication ||
        adapter.size() > fmt::kMaxAdapterVersionBytes || created > fmt::kMaxCreatedSeconds) {
        return std::unexpected(fail("Unsupported save package format or metadata"));
    }
    return m;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase digits are refused, so a digest has
// a single accepted spelling.
bool lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

base::Result<ReadManifest> read_manifest(std::string_view bytes, std::uint64_t maximum_archive_bytes) {
    // The size and depth limits go to the parser itself, so a breach of them ends in a JsonError
    // before read_records sees anything.
    auto value = base::json::read(bytes, base::json::ReadLimits{.max_bytes = fmt::kMaxManifestBytes, .max_depth = kMaxDepth});
    if (!value) return std::unexpected(base::box<base::json::JsonError>(value.error()));
    if (!value->is_object()) return std::unexpected(fail("The manifest must be a JSON object"));
    std::uint32_t version = 0;
    auto manifest = read_records(value->get_object(), version);
    if (!manifest) return std::unexpected(manifest.error());
    // The version is not free to choose: the selection kind determines the one value accepted with
    // it.
    if (version != fmt::manifest_version(manifest->kind)) {
        return std::unexpected(fail("Package version and explicit selection kind disagree"));
    }
    // A maximum of 0 refuses every package rather than meaning "no limit". The archive must be a
    // non-empty whole number of save records. The digest is checked for its form alone, as the
    // archive's data are not available here.
    if (maximum_archive_bytes == 0 || manifest->archive_bytes == 0 || manifest->archive_bytes > maximum_archive_bytes ||
        manifest->archive_bytes % fmt::kSaveRecordBytes != 0 || !lower_hex_digest(manifest->archive_sha256)) {
        return std::unexpected(fail("invalid archive length, budget or lowercase SHA-256"));
    }
    // The parsed value can be moved out now because the Records that pointed into it ended with
    // read_records.
    return ReadManifest{.manifest = std::move(*manifest), .value = std::move(*value)};
}

}  // namespace voduzo::archive_import::package

namespace voduzo::package {

namespace {

// The string values of a row's keys, in key order, from its object form (every
// key once, no other key) or its array form (exactly one string per key).
template <std::size_t N>
base::Result<std::array<std::string, N>> row_values(const boost::json::value& element, std::string_view list,
                                                    const std::array<std::string_view, N>& keys,
                                                    std::string_view record) {  // "owner", "inventory"
    const std::string row = std::string(list) + "[]";
    const auto fail = [](std::string text) { return std::unexpected(base::text_error(std::move(text))); };
    std::array<std::string, N> values;
    if (const auto* array = element.if_array()) {
        // The exact length is required before the loop indexes the array. An inventory row of
        // three strings gives "Manifest key save.savedInventory[] holds 3 values; expected an
        // inventory row with 4 elements".
        if (array->size() != N)
            return fail("Manifest key " + row + " holds " + std::to_string(array->size()) + " values; expected an " +
                        std::string(record) + " row with " + std::to_string(N) + " elements");
        for (std::size_t i = 0; i < N; ++i) {
            if (!(*array)[i].is_string())
                return fail("Manifest key " + row + "." + std::string(keys[i]) + " must be a string");
            // In the array form the position alone gives the meaning: the value at index i belongs
            // to keys[i].
            values[i] = std::string((*array)[i].get_string());
        }
        return values;
    }
    const auto* object = element.if_object();
    if (!object) return fail("Manifest key " + std::string(list) + " must hold " + std::string(record) + " rows");
    for (const auto& member : *object) {
        // Finds the key's slot, so an object row may list its keys in any order and still fill
        // values in key order. Reaching N means the key is unknown.
        std::size_t i = 0;
        while (i < N && keys[i] != member.key()) ++i;
        if (i == N) {
            std::string expected;
            for (auto key : keys) expected += (expected.empty() ? "" : ", ") + std::string(key);
            return fail("Unknown manifest key " + row + "." + std::string(member.key()) + " (expected " + expected +
                        ")");
        }
        if (!member.value().is_string())
            return fail("Manifest key " + row + "." + std::string(keys[i]) + " must be a string");
        values[i] = std::string(member.value().get_string());
    }
    // The parser refuses a key given twice; the first key missing in key
    // order is the one named.
    for (auto key : keys)
        if (!object->contains(key)) return fail("Missing manifest key " + row + "." + std::string(key));
    return values;
}

}  // namespace

base::Result<Inventory> Inventory::deserialize(const boost::json::value& element, std::string_view where) {
    // The order of the keys is the order of the columns in an array row and must match both the
    // names bound below and the fields of Inventory. As the values are all strings, a swap would
    // compile and silently fill the wrong fields.
    static constexpr std::array<std::string_view, 4> kKeys{"name", "objectType", "member", "attribute"};
    auto values = row_values(element, where, kKeys, "inventory");
    if (!values) return std::unexpected(values.error());
    // The names are references into the local array, so the moves below take its strings without
    // copying them.
    auto& [name, type, member, attribute] = *values;
    return Inventory{std::move(name), std::move(type), std::move(member), std::move(attribute)};
}

base::Result<Owner> Owner::deserialize(const boost::json::value& element, std::string_view where) {
    // The same order rule holds for these three keys: an array row reads as name, object type,
    // owner, and one of another length is refused.
    static constexpr std::array<std::string_view, 3> kKeys{"name", "objectType", "owner"};
    auto values = row_values(element, where, kKeys, "owner");
    if (!values) return std::unexpected(values.error());
    auto& [name, type, owner] = *values;
    return Owner{std::move(name), std::move(type), std::move(owner)};
}

}  // namespace voduzo::package
