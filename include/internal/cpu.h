// The processor capability word (KOVREL_PPC_* bits), probed once per
// opener at initialisation and read by every primitive that has a
// processor-specific form.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of the capability word beside the KOVREL_PPC_* ones: the vector
// extensions of an x86-64 host that runs the library in place of the
// target (SSSE3's byte shuffle, PCLMULQDQ's carry-less product, the SHA
// extensions' SHA-1 and SHA-256 rounds).  They are never set on a
// PowerPC; the host build's forms for them are chosen like the AltiVec
// ones.
#define KVRL_CAP_HOST_SSSE3 0x100u
#define KVRL_CAP_HOST_PCLMUL 0x200u
#define KVRL_CAP_HOST_SHA 0x400u

extern "C" {
uint32_t kvrl_cpu_caps(void);
// Sets the capability word from the processor information.
void KOVREL_cpu_probe(void);
// Fills the information texts once (run by KOVREL_info_text).
void kvrl_info_init(void);
}

// The rule every family's table of processor forms shares: a row (any
// record with a `needs` word of capability bits) runs where the
// capability word has each of those bits, and a family's plain choice is
// its first row that runs.
namespace kvrl::cpu {
template <class Form>
constexpr bool runs(const Form &f, uint32_t caps) noexcept {
    return (f.needs & ~caps) == 0;
}

// The caller's table ends with a row that runs everywhere, which its own
// static_assert checks.
template <class Form, std::size_t N>
constexpr const Form &first_that_runs(const Form (&forms)[N], uint32_t caps) noexcept {
    for (const Form &f : forms) {
        if (runs(f, caps)) {
            return f;
        }
    }
    return forms[N - 1];
}
}  // namespace kvrl::cpu
