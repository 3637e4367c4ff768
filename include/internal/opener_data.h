// Per-opener data: every mutable global of the library.
//
// Each opener of the library runs on a private copy of the library's data
// segment, the section "kvrl_data".  A global is declared with
// KVRL_OPENER_DATA as an OpenerVar<T>; reading or writing it through * or ->
// reaches the copy of the opener whose data base the current entry
// installed (include/internal/entry.h).  The variable itself is the
// template from which every copy is made: its initial value is what every
// new opener starts with.
//
//     KVRL_OPENER_DATA static kvrl::OpenerVar<int> g_counter{0};
//     ++*g_counter;
//
// T must be trivially copyable (the copy is a byte copy): plain values,
// pointers, arrays and records of them.  Use std::atomic_ref for atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" char __start_kvrl_data[];

namespace kvrl {

namespace detail {
// The calling task's data-base register (platform/entry.cpp holds it).
extern constinit thread_local char *t_data_base;
}  // namespace detail

// The data base of the calling task's current entry (the platform keeps it
// as the processor keeps its data-base register).  Inline: every opener
// variable is reached through it, hundreds of times per key read, and an
// out-of-line call each time cost more than the read (under qemu-ppc a
// call and its return are two block look-ups, bench/README.md).
inline char *data_base() noexcept { return detail::t_data_base; }
inline void set_data_base(char *base) noexcept { detail::t_data_base = base; }

template <class T>
class OpenerVar {
    static_assert(std::is_trivially_copyable_v<T>, "opener data is copied byte by byte");

  public:
    constexpr OpenerVar() : tmpl_{} {}
    constexpr explicit OpenerVar(const T &v) : tmpl_(v) {}

    T &get() const noexcept {
        auto off = reinterpret_cast<uintptr_t>(&tmpl_) - reinterpret_cast<uintptr_t>(__start_kvrl_data);
        return *reinterpret_cast<T *>(data_base() + off);
    }
    T &operator*() const noexcept { return get(); }
    T *operator->() const noexcept { return &get(); }

    // The value in the data segment as loaded, shared by every opener made
    // after it was written.  Only the master initialisation writes it.
    T &loaded() noexcept { return tmpl_; }

  private:
    T tmpl_;
};

}  // namespace kvrl

#define KVRL_OPENER_DATA [[gnu::section("kvrl_data")]] constinit
