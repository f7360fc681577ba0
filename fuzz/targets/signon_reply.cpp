// Replies of the sign-on server as the client reads them (ZEZUZ): the
// exchange-attributes reply and the sign-on information reply. Every frame
// goes through both readers.

#include "ZEZUZ/src/signon/signon.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    (void)zezuz::signon::parse_exchange_attributes_reply(frame);
    (void)zezuz::signon::parse_signon_reply(frame);
    return 0;
}
