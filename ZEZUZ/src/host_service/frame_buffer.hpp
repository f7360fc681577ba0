#pragma once
// The owned bytes of one reply frame. Unlike a std::vector it is sized without
// being zero-filled first (a frame is always overwritten by the bytes read into
// it), and it keeps its storage when it is resized for the next frame, so a
// caller that reads many large replies can read them all into one buffer.

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zezuz::host_service {

class FrameBuffer {
public:
    FrameBuffer() = default;
    // A copy of `bytes` (replies built by tests, frames kept beyond their exchange).
    explicit FrameBuffer(base::ByteSpan bytes);
    FrameBuffer(const FrameBuffer& other);
    FrameBuffer& operator=(const FrameBuffer& other);
    FrameBuffer(FrameBuffer&& other) noexcept;
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    ~FrameBuffer() = default;

    // Makes the size `n`; the bytes are unspecified until written. The storage
    // only grows, so a buffer reused for frames of similar size allocates once.
    void resize_for_overwrite(std::size_t n);
    void clear() { size_ = 0; }

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }

    base::ByteSpan span() const { return {data(), size_}; }
    std::span<std::uint8_t> writable() { return {data(), size_}; }
    operator base::ByteSpan() const { return span(); }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const FrameBuffer& a, const FrameBuffer& b);

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace zezuz::host_service
