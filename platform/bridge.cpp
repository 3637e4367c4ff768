// The callback bridge: every application-supplied function is called
// through here, natively or under 68k emulation.
#include "platform/host/emul68k.h"

#include <kovrel/platform.h>

#include "internal/platform.h"

namespace {

// One short 68k routine per argument count 0 to 13 (big-endian words):
// push D0-D7 then A0-A4 so that argument 1 lies lowest, call A5, drop the
// arguments, return.  The result comes back in D0.
struct glue_record {
    uint8_t code[12];
};

constexpr glue_record make_glue(unsigned n) {
    glue_record g{};
    auto put = [&g](unsigned at, uint16_t w) {
        g.code[at] = static_cast<uint8_t>(w >> 8);
        g.code[at + 1] = static_cast<uint8_t>(w);
    };
    if (n == 0) {
        put(0, 0x4ED5);  // JMP (A5)
        return g;
    }
    constexpr uint16_t masks[14] = {0,      0x8000, 0xC000, 0xE000, 0xF000, 0xF800, 0xFC00,
                                    0xFE00, 0xFF00, 0xFF80, 0xFFC0, 0xFFE0, 0xFFF0, 0xFFF8};
    put(0, 0x48E7);  // MOVEM.L <mask>,-(SP)
    put(2, masks[n]);
    put(4, 0x4E95);  // JSR (A5)
    if (n == 1) {
        put(6, 0x588F);  // ADDQ.L #4,SP
        put(8, 0x4E75);
    } else if (n == 2) {
        put(6, 0x508F);  // ADDQ.L #8,SP
        put(8, 0x4E75);
    } else {
        put(6, 0xDEFC);  // ADDA.W #4n,SP
        put(8, static_cast<uint16_t>(4 * n));
        put(10, 0x4E75);
    }
    return g;
}

constexpr glue_record kGlue[14] = {
    make_glue(0), make_glue(1), make_glue(2), make_glue(3),  make_glue(4),  make_glue(5),  make_glue(6),
    make_glue(7), make_glue(8), make_glue(9), make_glue(10), make_glue(11), make_glue(12), make_glue(13),
};

}  // namespace

extern "C" {

int is_native_code(const void *fn) { return hostos::is_native_code(fn) ? 1 : 0; }

uint32_t call_68k_function(int n, const void *fn, const uintptr_t *args) {
    kvrl_tag_item regs[14];
    for (int i = 0; i < n; ++i) {
        regs[i] = {hostos::kEmuRegister0 + static_cast<uint32_t>(i), args[i]};
    }
    regs[n] = {KVRL_TAG_END, 0};
    const kvrl_tag_item tags[] = {
        {hostos::kEmuReturnValue, 1},
        {hostos::kEmuRegister0 + 13, reinterpret_cast<kvrl_tag_data>(fn)},  // A5
        {KVRL_TAG_MORE, reinterpret_cast<kvrl_tag_data>(regs)},
    };
    return hostos::m68k_emulate(kGlue[n].code, tags);
}

const uint8_t *kvrl_emulation_glue(unsigned n) { return n < 14 ? kGlue[n].code : nullptr; }

}  // extern "C"
