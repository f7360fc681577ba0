// QSYS/QUSCRTUS (create user space) and QSYS/QUSRTVUS (retrieve user space).
// Spaces live in the state as *USRSPC objects; a space in QTEMP belongs to the
// calling job and ends with it.

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/state/object_model.hpp"

#include <fmt/format.h>

#include <cctype>

namespace hostsim::programs {
namespace {

// The largest user space the host creates.
constexpr std::int64_t kMaxSpaceSize = 16776704;

// Accepts 1 to 10 characters with no digit, underscore or dot in first place: "A1_B" passes, "1AB"
// and "ab" do not. Special values such as *LIBL fail too, because of the asterisk. The casts to
// unsigned char matter, since the ctype functions are undefined for negative char values.
bool valid_object_name(const std::string& name) {
    if (name.empty() || name.size() > 10) return false;
    auto first = name[0];
    if (!(std::isupper(static_cast<unsigned char>(first)) || first == '#' || first == '$' || first == '@'))
        return false;
    for (char c : name) {
        if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '#' ||
              c == '$' || c == '@' || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Checks run in parameter order, then the library, and the first failure decides the message.
// Nothing is stored until create_user_space, so a refused call leaves the state as it was.
bool quscrtus(ProgramCall& call) {
    constexpr std::size_t kName = 0, kAttribute = 1, kSize = 2, kInitial = 3, kAuthority = 4, kText = 5, kReplace = 6;
    auto error = error_param(call, 7);
    if (auto id = api_exception(call, "QUSCRTUS", "CPF9870")) return api_error(call, error, *id, "QUSCRTUS failed.");
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    if (!valid_object_name(name))
        return api_error(call, error, "CPF3C9E", fmt::format("Object name {} not valid.", name), name);
    auto size = call.int32(kSize);
    // The upper bound also keeps the value well inside the unsigned 32-bit size stored below.
    if (!size || *size < 1 || *size > kMaxSpaceSize) {
        return api_error(call, error, "CPF3C2A", fmt::format("Size {} of the user space not valid.", size.value_or(0)));
    }
    auto authority = name_param(call, kAuthority, 0, 10);
    if (authority.empty()) return api_error(call, error, "CPF3C2B", "Public authority value not valid.");
    // The replace parameter is optional, so its index is tested before use; a call without it
    // never replaces an existing space.
    std::string replace = call.params.size() > kReplace ? name_param(call, kReplace, 0, 10) : "*NO";
    if (replace != "*YES" && replace != "*NO") {
        return api_error(call, error, "CPF3C2C", fmt::format("Replace value {} not valid.", replace));
    }
    // *LIBL stands for a search through several libraries, but a new object needs one definite
    // place.
    if (library == "*LIBL") return api_error(call, error, "CPF9810", "Library *LIBL not valid for a new object.");
    auto key = cl::target_library(call.job, library);
    if (!call.host.state->library_exists(key)) {
        return api_error(call, error, "CPF9810", fmt::format("Library {} not found.", library), library);
    }
    state::UserSpaceInfo info;
    info.attribute = name_param(call, kAttribute, 0, 10);
    info.text = call.text(kText, 0, 50);
    info.size = static_cast<std::uint32_t>(*size);
    // Only the first byte of the parameter counts as the fill value; an empty parameter means
    // zero.
    info.initial = call.params[kInitial].data.empty() ? 0 : call.params[kInitial].data[0];
    auto status = state::create_user_space(*call.host.state, key, name, info, replace == "*YES");
    if (status == state::Status::AlreadyExists) {
        return api_error(call, error, "CPF9870",
                         fmt::format("Object {} type *USRSPC already exists in library {}.", name, shown_library(key)));
    }
    if (status != state::Status::Ok) return api_error(call, error, "CPF3C2D", "User space not created.");
    return succeed(call, error);
}

// Copies a piece of the space into the receiver with no length header in front, unlike the
// retrieve calls that report bytes available and returned. All range checks come before the read.
bool qusrtvus(ProgramCall& call) {
    constexpr std::size_t kName = 0, kStart = 1, kLength = 2, kReceiver = 3;
    auto error = error_param(call, 4);
    if (auto id = api_exception(call, "QUSRTVUS", "CPF9801")) return api_error(call, error, *id, "QUSRTVUS failed.");
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    auto key = locate_object(call, library, name, "*USRSPC");
    if (!key) {
        return api_error(call, error, "CPF9801", fmt::format("Object {} in library {} not found.", name, library),
                         name + library);
    }
    auto info = state::user_space(*call.host.state, *key, name);
    if (!info)
        return api_error(call, error, "CPF9801", fmt::format("Object {} in library {} not found.", name, library));
    auto start = call.int32(kStart);
    auto length = call.int32(kLength);
    // Positions count from 1, so the last valid start equals the size. The test for values below 1
    // must precede the unsigned cast, which would turn a negative start into a huge one.
    if (!start || *start < 1 || static_cast<std::uint32_t>(*start) > info->size) {
        return api_error(call, error, "CPF3C13", fmt::format("Starting position {} not valid.", start.value_or(0)));
    }
    // For a space of 100 bytes and start 91, length 10 fits because 90 + 10 is 100, and 11 is
    // refused. A length of zero passes. The sum is widened to 64 bits so that two large 32-bit
    // values cannot overflow.
    if (!length || *length < 0 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size() ||
        std::int64_t{*start} - 1 + *length > std::int64_t{info->size}) {
        return api_error(call, error, "CPF3C14", fmt::format("Length of data {} not valid.", length.value_or(0)));
    }
    // Straight into the receiver.
    auto receiver = std::span(call.params[kReceiver].data).first(static_cast<std::size_t>(*length));
    // The state is addressed from offset 0, hence the minus one. Receiver bytes past the requested
    // length keep what they held.
    if (!state::read_user_space(*call.host.state, *key, name, static_cast<std::uint32_t>(*start - 1), receiver))
        return api_error(call, error, "CPF3C14", "Length of data not valid.");
    return succeed(call, error);
}

// Six parameters end with the text, so replace and the error code may be missing; up to eleven are
// accepted.
const ProgramRegistrar quscrtus_program{{"QSYS", "QUSCRTUS", 6, 11, quscrtus}};
const ProgramRegistrar qusrtvus_program{{"QSYS", "QUSRTVUS", 4, 5, qusrtvus}};

}  // namespace
}  // namespace hostsim::programs
