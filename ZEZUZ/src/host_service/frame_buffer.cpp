#include "ZEZUZ/src/host_service/frame_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zezuz::host_service {

FrameBuffer::FrameBuffer(base::ByteSpan bytes) {
    resize_for_overwrite(bytes.size());
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
}

FrameBuffer::FrameBuffer(const FrameBuffer& other) : FrameBuffer(other.span()) {}

FrameBuffer& FrameBuffer::operator=(const FrameBuffer& other) {
    if (this != &other) {
        resize_for_overwrite(other.size_);
        if (other.size_ != 0) std::memcpy(data(), other.data(), other.size_);
    }
    return *this;
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
}

void FrameBuffer::resize_for_overwrite(std::size_t n) {
    if (n > capacity_) {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        capacity_ = n;
    }
    size_ = n;
}

bool operator==(const FrameBuffer& a, const FrameBuffer& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace zezuz::host_service
