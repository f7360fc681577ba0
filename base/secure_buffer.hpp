#pragma once
// Buffers for secrets: passwords, password substitutes and request datastreams
// that may carry them. Every block of memory such a buffer ever owned is
// overwritten with zeros over its whole capacity before it goes back to the
// allocator: on destruction, on every reallocation and on move-assignment over
// an old value. Buffers are movable; copies are explicit (clone()).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// Overwrites n bytes with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t n) noexcept;

// Zeroes the processor's vector registers. The C library's memcpy and memset
// move data through them (the last 32 or 64 bytes of a copy stay there), and
// whatever a register holds is written to memory the next time its state is
// saved: a signal frame, the dynamic linker's first binding of a function, a
// core image. Called right after a secret passed through such a copy.
void wipe_vector_registers() noexcept;

// An allocator that wipes every block before handing it back to `Upstream`.
template <class T, class Upstream = std::allocator<T>>
class ZeroizingAllocator {
public:
    static_assert(std::is_trivially_copyable_v<T>);
    using value_type = T;
    using upstream_type = Upstream;

    ZeroizingAllocator() = default;
    explicit ZeroizingAllocator(const Upstream& up) : upstream_(up) {}
    template <class U, class UpU>
    ZeroizingAllocator(const ZeroizingAllocator<U, UpU>& other) : upstream_(other.upstream()) {}

    template <class U>
    struct rebind {
        using other = ZeroizingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    T* allocate(std::size_t n) { return std::allocator_traits<Upstream>::allocate(upstream_, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator_traits<Upstream>::deallocate(upstream_, p, n);
    }

    const Upstream& upstream() const { return upstream_; }
    friend bool operator==(const ZeroizingAllocator& a, const ZeroizingAllocator& b) {
        return a.upstream_ == b.upstream_;
    }

private:
    [[no_unique_address]] Upstream upstream_{};
};

// A contiguous buffer of bytes (or chars) that wipes what it held. Elements
// past size() but within capacity() are wiped as well when the block is freed.
template <class T, class Upstream = std::allocator<T>>
class BasicSecureBuffer {
    using Vector = std::vector<T, ZeroizingAllocator<T, Upstream>>;

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename Vector::iterator;
    using const_iterator = typename Vector::const_iterator;

    BasicSecureBuffer() = default;
    // n zero elements.
    explicit BasicSecureBuffer(std::size_t n) : v_(n) {}
    explicit BasicSecureBuffer(std::span<const T> data) : v_(data.begin(), data.end()) {}
    explicit BasicSecureBuffer(std::string_view text) requires std::is_same_v<T, char> : v_(text.begin(), text.end()) {}

    BasicSecureBuffer(const BasicSecureBuffer&) = delete;
    BasicSecureBuffer& operator=(const BasicSecureBuffer&) = delete;
    BasicSecureBuffer(BasicSecureBuffer&& other) noexcept = default;
    BasicSecureBuffer& operator=(BasicSecureBuffer&& other) noexcept = default;
    ~BasicSecureBuffer() = default;

    BasicSecureBuffer clone() const { return BasicSecureBuffer(std::span<const T>(v_)); }

    T* data() { return v_.data(); }
    const T* data() const { return v_.data(); }
    std::size_t size() const { return v_.size(); }
    std::size_t capacity() const { return v_.capacity(); }
    bool empty() const { return v_.empty(); }
    T& operator[](std::size_t i) { return v_[i]; }
    const T& operator[](std::size_t i) const { return v_[i]; }
    iterator begin() { return v_.begin(); }
    iterator end() { return v_.end(); }
    const_iterator begin() const { return v_.begin(); }
    const_iterator end() const { return v_.end(); }

    std::span<const T> span() const { return v_; }
    std::span<T> mutable_span() { return v_; }
    std::string_view view() const requires std::is_same_v<T, char> { return {v_.data(), v_.size()}; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(v_.data()), v_.size() * sizeof(T)};
    }

    void reserve(std::size_t n) { v_.reserve(n); }
    // Growing fills with zeros; shrinking wipes the dropped tail at once.
    void resize(std::size_t n) {
        if (n < v_.size()) secure_wipe(v_.data() + n, (v_.size() - n) * sizeof(T));
        v_.resize(n);
    }
    void push_back(T value) { v_.push_back(value); }
    template <class InputIt>
    iterator insert(const_iterator pos, InputIt first, InputIt last) {
        return v_.insert(pos, first, last);
    }
    void append(std::span<const T> data) { v_.insert(v_.end(), data.begin(), data.end()); }
    void append(std::string_view text) requires std::is_same_v<T, char> {
        v_.insert(v_.end(), text.begin(), text.end());
    }

    // Wipes the contents now and empties the buffer; the block is kept for reuse.
    void clear() noexcept {
        secure_wipe(v_.data(), v_.size() * sizeof(T));
        v_.clear();
    }

private:
    Vector v_;
};

using SecureBuffer = BasicSecureBuffer<std::uint8_t>;
// Text secrets (passwords). No small-string storage, so nothing escapes the wipe.
using SecureString = BasicSecureBuffer<char>;

}  // namespace base
