#pragma once
// The server side of the TLS twins: the host's certificate chain and private
// key, made into an OpenSSL context when the first TLS connection arrives.
// Setting up an OpenSSL context (its ciphers, digests and groups fetched from
// the providers) and decoding the key cost more processor time than the rest
// of a host's start, and most runs of the host never see a TLS connection.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hostsim::net {

class TlsContext {
public:
    // Fails when either file cannot be opened for reading: a wrong path is
    // refused at the start, as before; what the files hold is read with the
    // first TLS connection.
    static std::expected<std::unique_ptr<TlsContext>, std::string> open(std::string certificate_chain,
                                                                        std::string private_key);

    // The context, built once on the first call from any thread; null when
    // the chain or the key is refused (the reason is logged once and every
    // TLS connection is then closed unanswered).
    std::shared_ptr<boost::asio::ssl::context> get();
    // The context of one server's TLS twin: the one set for it, else get().
    std::shared_ptr<boost::asio::ssl::context> get(const std::string& server);
    // From now on the server's TLS twin presents another identity (a test's
    // certificate for another name); null goes back to the host's own.
    void use_for(const std::string& server, std::shared_ptr<boost::asio::ssl::context> context);

    // Builds a server context from the two PEM files.
    static std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> build(
        const std::string& certificate_chain, const std::string& private_key);

private:
    TlsContext(std::string certificate_chain, std::string private_key)
        : certificate_chain_(std::move(certificate_chain)), private_key_(std::move(private_key)) {}

    std::string certificate_chain_;
    std::string private_key_;
    std::once_flag built_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::mutex overrides_mutex_;
    std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> overrides_;
};

}  // namespace hostsim::net
