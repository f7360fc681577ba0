#pragma once
// A stream over another one (a TCP or TLS stream, a Beast stream) whose
// reads and writes reach it through one function each, with the completion
// handler type-erased and the buffers gathered into a vector. A protocol
// layer on top (Beast's HTTP reads and writes, say) composes its operations
// for every message, body and handler type; over the stream itself each of
// them would instantiate the stream's own operations (the socket's, the TLS
// layer's, the timeouts') once more. Over this one the stream's operations
// are compiled once per stream type.
//
//   beast::tcp_stream tcp(executor);
//   base::async::ErasedStream stream(tcp);
//   co_await http::async_write(stream, request, use_awaitable);
//
// The stream it wraps must outlive it. Each read or write costs an
// allocation for the erased handler and one for the buffers: meant for
// exchanges whose time goes to the peer, not for a path that counts them.
// The handler's executor, cancellation slot and allocator are kept.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace base::async {

class ErasedStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    template <class Stream>
    explicit ErasedStream(Stream& stream) : impl_(std::make_unique<Model<Stream>>(stream)) {}

    executor_type get_executor() { return impl_->executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
                impl_->read(Handler(std::move(handler)), std::move(ex), gather<boost::asio::mutable_buffer>(b));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
                impl_->write(Handler(std::move(handler)), std::move(ex), gather<boost::asio::const_buffer>(b));
            },
            token, buffers);
    }

private:
    template <class Buffer, class Buffers>
    static std::vector<Buffer> gather(const Buffers& buffers) {
        std::vector<Buffer> out;
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) out.emplace_back(*it);
        return out;
    }

    struct Concept {
        virtual ~Concept() = default;
        virtual executor_type executor() = 0;
        virtual void read(Handler handler, executor_type ex, std::vector<boost::asio::mutable_buffer> buffers) = 0;
        virtual void write(Handler handler, executor_type ex, std::vector<boost::asio::const_buffer> buffers) = 0;
    };

    // The handler completes on its own executor, as it would on the stream
    // itself.
    template <class Stream>
    struct Model final : Concept {
        explicit Model(Stream& s) : stream(s) {}
        executor_type executor() override { return stream.get_executor(); }
        void read(Handler handler, executor_type ex, std::vector<boost::asio::mutable_buffer> buffers) override {
            stream.async_read_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
        }
        void write(Handler handler, executor_type ex, std::vector<boost::asio::const_buffer> buffers) override {
            stream.async_write_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
        }
        Stream& stream;
    };

    std::unique_ptr<Concept> impl_;
};

}  // namespace base::async
