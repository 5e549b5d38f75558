#pragma once
// A move-only owner of a C library handle: a pointer plus the library's free function.

#include <cassert>
#include <utility>

namespace support {

template <typename T, auto Free>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T* handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    T* get() const noexcept { return handle_; }
    T* operator->() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // The out-slot for a C call that creates the handle; it must be empty.
    T** out() noexcept {
        assert(handle_ == nullptr);
        return &handle_;
    }

    T* release() noexcept { return std::exchange(handle_, nullptr); }

    void reset(T* handle = nullptr) noexcept {
        if (handle_) Free(handle_);
        handle_ = handle;
    }

private:
    T* handle_ = nullptr;
};

}  // namespace support
