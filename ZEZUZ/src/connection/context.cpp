/*
 * Packs a host name, sign-on state and TLS settings into one context whose copies share them.
 */
#include "ZEZUZ/src/connection/context.hpp"

namespace zezuz::connection::context {

SignedOnContext new_shared_target(std::string host, std::shared_ptr<const SignOnState> signon, TlsConfigPtr tls) {
    return SignedOnContext{std::make_shared<const std::string>(std::move(host)), std::move(signon), std::move(tls)};
}

}  // namespace zezuz::connection::context
