// QSYS/QWCRSSTS (retrieve system status, SSTS0200 storage figures) and
// QSYS/QWCRDTAA (retrieve data area).

#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/programs/system_storage.hpp"
#include "host-sim/src/state/object_model.hpp"

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>

namespace hostsim::programs {
namespace {

// The name is the key that qwcrssts passes to api_fault, so the two strings must stay the same.
const faults::FaultRegistrar asp_usage_fault{
    {"asp-usage", "QWCRSSTS reports % system ASP used as `value` ten-thousandths (default 1000001)"}};

// The system ASP is the file system that holds the IFS root.
struct Storage {
    // The defaults stand, giving 1000000 MB at 0 percent, when no figures are set and statvfs
    // gives no usable answer.
    std::uint32_t capacity_mb = 1000000;
    std::uint32_t usage = 0;  // ten-thousandths of a percent
};

struct StorageOverride {
    std::mutex mutex;
    std::optional<StorageFigures> figures;
};

// The function-local static is built on first use, so it exists whichever caller comes first.
// Touch figures only with the mutex held.
StorageOverride& storage_override() {
    static StorageOverride o;
    return o;
}

// Figures from set_storage_figures win and are returned inside the locked block, so the mutex is
// not held during the statvfs call.
Storage system_storage(const std::filesystem::path& root) {
    Storage s;
    {
        auto& o = storage_override();
        std::lock_guard lock(o.mutex);
        if (o.figures) return Storage{o.figures->capacity_mb, o.figures->usage};
    }
    struct statvfs v {};
    // A block count of zero is turned away because total is the divisor below.
    if (!root.empty() && ::statvfs(root.c_str(), &v) == 0 && v.f_blocks > 0) {
        // 128 bits are needed because the used bytes are multiplied by 1000000 below, which passes
        // 64 bits from about 18 TB on.
        const auto total = static_cast<unsigned __int128>(v.f_blocks) * v.f_frsize;
        const auto free = static_cast<unsigned __int128>(v.f_bfree) * v.f_frsize;
        s.capacity_mb = static_cast<std::uint32_t>(std::min<unsigned __int128>(total / 1000000, UINT32_MAX));
        // With 400 GB in total and 100 GB free, capacity_mb is 400000 and usage is 300 * 1000000 /
        // 400 = 750000, which is 75 percent.
        s.usage = static_cast<std::uint32_t>((total - free) * 1000000 / total);
    }
    return s;
}

// Parameters: receiver, length, format, reset status statistics, error code;
// optional: the storage pool selection information and its size, which do
// not change the SSTS0200 figures.
bool qwcrssts(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kReset = 3;
    auto error = error_param(call, 4);
    if (auto id = api_exception(call, "QWCRSSTS", "CPF3C24")) return api_error(call, error, *id, "QWCRSSTS failed.");
    auto length = call.int32(kLength);
    // The first eight bytes hold the two length counts, so a shorter receiver is refused. The same
    // test stops negative lengths before the cast to size_t.
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "SSTS0200")
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    auto reset = name_param(call, kReset, 0, 10);
    if (reset != "*NO" && reset != "*YES") return api_error(call, error, "CPF3C90", "Literal value cannot be changed.");
    auto storage = system_storage(call.host.state->ifs_root());
    // A negative fault value selects 1000001, one step above 100 percent. The fault replaces
    // measured and set usage alike but leaves the capacity alone.
    if (auto v = api_fault(call, "QWCRSSTS", "asp-usage"))
        storage.usage = *v < 0 ? 1000001u : static_cast<std::uint32_t>(*v);

    // SSTS0200: bytes available comes first, then bytes returned.
    constexpr std::size_t kSize = 148;
    Structure s(kSize, call.job.ccsid);
    s.u32(0, kSize);
    // A receiver of 80 bytes reports 148 available and 80 returned; one of 200 reports 148 for
    // both.
    s.u32(4, static_cast<std::uint32_t>(std::min<std::int64_t>(kSize, *length)));
    s.name(16, 8, call.host.config.system_name);
    s.name(24, 6, "000000");  // elapsed time
    s.name(30, 1, "0");       // not in restricted state
    s.u32(36, static_cast<std::uint32_t>(call.host.jobs.list().size()));
    s.u32(48, storage.capacity_mb);
    s.u32(52, storage.usage);
    s.u32(56, storage.capacity_mb);
    s.u32(76, 1);  // partitions
    s.u32(80, 1);  // partition id
    s.u32(96, 1);  // processors
    s.u32(100, static_cast<std::uint32_t>(call.host.jobs.list().size()));
    fill_receiver(call, kReceiver, *length, s.data());
    return succeed(call, error);
}

// Packed decimal of `digits` digits (the data area's length) from a decimal text.
wire::Bytes packed(const std::string& value, int digits, int decimals) {
    bool negative = !value.empty() && value[0] == '-';
    std::string whole, fraction;
    auto dot = value.find('.');
    whole = value.substr(negative ? 1 : 0, dot == std::string::npos ? std::string::npos : dot - (negative ? 1 : 0));
    if (dot != std::string::npos) fraction = value.substr(dot + 1);
    fraction.resize(static_cast<std::size_t>(decimals), '0');
    std::string all = whole + fraction;
    std::erase_if(all, [](char c) { return c < '0' || c > '9'; });
    if (all.size() < static_cast<std::size_t>(digits))
        all.insert(0, static_cast<std::size_t>(digits) - all.size(), '0');
    all = all.substr(all.size() - static_cast<std::size_t>(digits));
    // The sign takes the last half byte, so only an odd number of digits fills whole bytes.
    if (all.size() % 2 == 0) all.insert(0, "0");
    wire::Bytes out;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(((all[i] - '0') << 4) | (all[i + 1] - '0')));
    }
    out.push_back(static_cast<std::uint8_t>(((all.back() - '0') << 4) | (negative ? 0x0D : 0x0F)));
    return out;
}

bool qwcrdtaa(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kName = 2, kStart = 3, kDataLength = 4;
    auto error = error_param(call, 5);
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    if (auto id = api_exception(call, "QWCRDTAA", "CPF1015")) {
        return api_error(call, error, *id, fmt::format("Data area {} in {} not found.", name, library), name + library);
    }
    auto length = call.int32(kLength);
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    // Errors quote the library as requested, while the reply names the one held in key.
    auto key = locate_object(call, library, name, "*DTAARA");
    std::optional<state::DataAreaInfo> area;
    if (key) area = state::data_area(*call.host.state, *key, name);
    if (!area) {
        return api_error(call, error, "CPF1015", fmt::format("Data area {} in {} not found.", name, library),
                         name + library);
    }
    auto start = call.int32(kStart);
    auto count = call.int32(kDataLength);
    if (!start || !count) return api_error(call, error, "CPF1089", "Substring specified for data area not valid.");
    std::int64_t from = *start, n = *count;
    // The requested count is ignored here; n becomes the full length.
    if (from == -1) {  // the whole data area
        from = 1;
        n = area->length;
    }
    // Only character areas can be read in part.
    if (area->type != "*CHAR" && (from != 1 || (n != area->length && *count != -1))) {
        return api_error(call, error, "CPF1089", "Substring specified for data area not valid.");
    }
    if (from < 1 || from > area->length) {
        return api_error(call, error, "CPF1088", fmt::format("Starting position outside of data area {}.", name));
    }
    // A 50-byte area read from position 41 allows n up to 10, since 40 + 10 is 50. The sum is done
    // in 64 bits and cannot overflow.
    if (n < 1 || from - 1 + n > area->length) {
        return api_error(call, error, "CPF1089", "Substring specified for data area not valid.");
    }
    wire::Bytes value;
    // Counts characters or digits, not bytes: a 5-digit *DEC area reports 5 while its packed value
    // takes 3 bytes.
    std::uint32_t value_length = static_cast<std::uint32_t>(n);
    if (area->type == "*CHAR") {
        auto whole = text_bytes(area->value, static_cast<std::size_t>(area->length), call.job.ccsid);
        value.assign(whole.begin() + (from - 1), whole.begin() + (from - 1 + n));
    } else if (area->type == "*DEC") {
        value = packed(area->value, area->length, area->decimals);
    } else {
        value = name_bytes(area->value == "1" ? "1" : "0", 1);
    }
    Structure s(36 + value.size(), call.job.ccsid);
    s.u32(0, static_cast<std::uint32_t>(36 + value.size()));
    s.u32(4, static_cast<std::uint32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(36 + value.size()), *length)));
    s.name(8, 10, area->type);
    s.name(18, 10, shown_library(*key));
    s.u32(28, value_length);
    s.u32(32, static_cast<std::uint32_t>(area->decimals));
    s.bytes(36, value);
    fill_receiver(call, kReceiver, *length, s.data());
    return succeed(call, error);
}

// The numbers are the fewest and most parameters. The command server's call_program refuses other
// counts before it runs the program, so the fixed indexes used above exist.
const ProgramRegistrar qwcrssts_program{{"QSYS", "QWCRSSTS", 5, 7, qwcrssts}};
const ProgramRegistrar qwcrdtaa_program{{"QSYS", "QWCRDTAA", 6, 6, qwcrdtaa}};

}  // namespace
void set_storage_figures(std::optional<StorageFigures> figures) {
    auto& o = storage_override();
    // This is the mutex system_storage reads under, so a call never pairs an old capacity with a
    // new usage.
    std::lock_guard lock(o.mutex);
    o.figures = figures;
}

}  // namespace hostsim::programs
