// A growable array of trivially copyable values in a block of the library's
// allocator, for the provider framework's lists: parsed entries, name
// lists, implementations.  Room can be reserved before a change that must
// not fail halfway.
#pragma once

#include "internal/mem.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kvrl {

template <class T>
class Growable {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved byte by byte");

  public:
    Growable() = default;
    ~Growable() { KVRL_FREE(v_); }
    Growable(const Growable &) = delete;
    Growable &operator=(const Growable &) = delete;

    // Room for n more elements.
    [[nodiscard]] bool reserve(size_t n) {
        if (cap_ - n_ >= n) {
            return true;
        }
        size_t cap = cap_ < 4 ? 4 : cap_;
        while (cap - n_ < n) {
            if (cap > SIZE_MAX / 2 / sizeof(T)) {
                return false;
            }
            cap *= 2;
        }
        auto *v = static_cast<T *>(KVRL_REALLOC(v_, cap * sizeof(T)));
        if (v == nullptr) {
            return false;
        }
        v_ = v;
        cap_ = cap;
        return true;
    }
    // Room for one more element; a full array grows by exactly step
    // elements (for lists whose growth is fixed).
    [[nodiscard]] bool reserve_one_by(size_t step) {
        if (n_ < cap_) {
            return true;
        }
        if (step == 0 || cap_ > SIZE_MAX / sizeof(T) - step) {
            return false;
        }
        auto *v = static_cast<T *>(KVRL_REALLOC(v_, (cap_ + step) * sizeof(T)));
        if (v == nullptr) {
            return false;
        }
        v_ = v;
        cap_ += step;
        return true;
    }
    [[nodiscard]] bool push(const T &x) {
        if (!reserve(1)) {
            return false;
        }
        push_reserved(x);
        return true;
    }
    // After reserve: cannot fail.
    void push_reserved(const T &x) { v_[n_++] = x; }
    void erase(size_t i) {
        std::memmove(static_cast<void *>(v_ + i), v_ + i + 1, (n_ - i - 1) * sizeof(T));
        --n_;
    }
    void clear() { n_ = 0; }

    T &operator[](size_t i) { return v_[i]; }
    const T &operator[](size_t i) const { return v_[i]; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T *begin() { return v_; }
    T *end() { return v_ + n_; }
    const T *begin() const { return v_; }
    const T *end() const { return v_ + n_; }

  private:
    T *v_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

}  // namespace kvrl
