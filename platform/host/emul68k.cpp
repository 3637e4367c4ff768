// Host stand-in for the 68k emulator: enough of a 68k to run the library's
// glue routines (register pushes, a subroutine call through A5, stack
// adjustment and return) and its 68k entries (MOVEQ #n,D1 and a branch to a
// trap record), with simulated routines standing in for 68k application
// code.
#include "platform/host/emul68k.h"

#include <kovrel/platform.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace hostos {
namespace {

constexpr uint32_t kStackTop = 0x00110000u;  // emulated stack: 64 KiB below this
constexpr uint32_t kStackSize = 0x10000u;
constexpr uint32_t kReturnSentinel = 0xDEADBEEFu;

struct Emulator {
    std::mutex lock;
    std::vector<M68kRoutine> routines;
    // How many routines there are, published after each is added: the test
    // of every call through the bridge reads it without the lock.
    std::atomic<size_t> routine_count{0};
    std::map<uintptr_t, uint32_t> to_handle;
    std::vector<uintptr_t> from_handle;
    uint64_t calls = 0;
};

Emulator &emu() {
    static Emulator e;  // the emulator's own state
    return e;
}

thread_local unsigned char stack_memory[kStackSize];  // one emulated stack per task

uint16_t fetch16(const uint8_t *code, size_t at) { return static_cast<uint16_t>(code[at] << 8 | code[at + 1]); }

}  // namespace

uint32_t M68kCpu::read32(uint32_t address) const {
    uint32_t off = address - (kStackTop - kStackSize);
    if (address < kStackTop - kStackSize || off + 4 > kStackSize) {
        std::abort();  // a simulated routine read outside the stack
    }
    const unsigned char *p = stack_memory + off;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void M68kCpu::write32(uint32_t address, uint32_t value) {
    uint32_t off = address - (kStackTop - kStackSize);
    if (address < kStackTop - kStackSize || off + 4 > kStackSize) {
        std::abort();  // stack overflow of the emulated task
    }
    unsigned char *p = stack_memory + off;
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

uint32_t M68kCpu::stack_arg(unsigned i) const { return read32(a[7] + 4 + 4 * i); }

uint32_t m68k_read32(uint32_t address) {
    if (address >= kStackTop - kStackSize && address < kStackTop) {
        return M68kCpu{}.read32(address);
    }
    const auto *p = reinterpret_cast<const unsigned char *>(m68k_to_native(address));
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void *m68k_register_routine(M68kRoutine routine) {
    std::lock_guard<std::mutex> g(emu().lock);
    emu().routines.push_back(routine);
    emu().routine_count.store(emu().routines.size(), std::memory_order_release);
    return reinterpret_cast<void *>(uintptr_t(kRoutineBase + 2 * (emu().routines.size() - 1)));
}

bool is_registered_routine(uintptr_t v) {
    // Routines are only ever added, and an address becomes one only when
    // it is handed out, after the count that covers it was published.
    return v < kRoutineBase + 2 * emu().routine_count.load(std::memory_order_acquire);
}

uint32_t native_to_m68k(uintptr_t value) {
    if (value <= 0xFFFFFFFFu) {
        return static_cast<uint32_t>(value);
    }
    std::lock_guard<std::mutex> g(emu().lock);
    auto &e = emu();
    auto it = e.to_handle.find(value);
    if (it != e.to_handle.end()) {
        return it->second;
    }
    auto h = static_cast<uint32_t>(kHandleBase + 4 * e.from_handle.size());
    e.from_handle.push_back(value);
    e.to_handle.emplace(value, h);
    return h;
}

uintptr_t m68k_to_native(uint32_t address) {
    if (sizeof(uintptr_t) > 4 && address >= kHandleBase) {
        std::lock_guard<std::mutex> g(emu().lock);
        size_t i = (address - kHandleBase) / 4;
        if (i < emu().from_handle.size()) {
            return emu().from_handle[i];
        }
    }
    return address;
}

uint64_t m68k_calls() { return emu().calls; }

namespace {

// The system's trap record, which leads 68k code into a native entry.
struct [[gnu::packed]] TrapRecord {
    uint32_t opcode;
    uint16_t type;
    uint32_t (*entry)(uint32_t *regs);
};
constexpr uint32_t kTrapOpcode = 0x4EF80000u;

M68kRoutine routine_at(uint32_t address) {
    std::lock_guard<std::mutex> g(emu().lock);
    size_t i = (address - kRoutineBase) / 2;
    if (address < kRoutineBase || i >= emu().routines.size()) {
        return nullptr;
    }
    return emu().routines[i];
}

// Runs the library's 68k code at p, as far as the library writes it: a trap
// record, reached directly, behind MOVEQ #n,D1 and BRA.W (the entries of
// handed-out functions) or behind loads of stack arguments into address
// registers (MOVEA.L d16(SP),An); or MOVEQ #n,D0 and RTS.
void run_trap(M68kCpu &cpu, const uint8_t *p) {
    for (;;) {
        const uint16_t op = fetch16(p, 0);
        if ((op & 0xF100) == 0x7000) {  // MOVEQ #n,Dk
            cpu.d[(op >> 9) & 7] = static_cast<uint32_t>(static_cast<int8_t>(op & 0xFF));
            p += 2;
        } else if ((op & 0xF1FF) == 0x206F) {  // MOVEA.L d16(SP),An
            cpu.a[(op >> 9) & 7] = cpu.read32(cpu.a[7] + static_cast<int16_t>(fetch16(p, 2)));
            p += 4;
        } else if (op == 0x6000) {  // BRA.W
            p += 2 + static_cast<int16_t>(fetch16(p, 2));
        } else if (op == 0x4E75) {  // RTS: run_routine pops the return address
            return;
        } else {
            break;
        }
    }
    const auto *t = reinterpret_cast<const TrapRecord *>(p);
    if (t->opcode != kTrapOpcode) {
        std::abort();  // a jump to an address that holds no 68k code
    }
    uint32_t regs[16];
    for (unsigned r = 0; r < 8; ++r) {
        regs[r] = cpu.d[r];
        regs[8 + r] = cpu.a[r];
    }
    cpu.d[0] = t->entry(regs);
    cpu.d[1] = regs[1];
}

void push(M68kCpu &cpu, uint32_t v) {
    cpu.a[7] -= 4;
    cpu.write32(cpu.a[7], v);
}

// A simulated routine runs as if entered by JSR: its return address is on
// the stack; it ends with RTS.
void run_routine(M68kCpu &cpu, uint32_t address) {
    if (M68kRoutine routine = routine_at(address)) {
        cpu.d[0] = routine(cpu);
    } else {
        run_trap(cpu, reinterpret_cast<const uint8_t *>(m68k_to_native(address)));
    }
    cpu.a[7] += 4;  // RTS
}

}  // namespace

uint32_t m68k_emulate(const uint8_t *code, const kvrl_tag_item *tags) {
    M68kCpu cpu{};
    cpu.a[7] = kStackTop;
    for (const kvrl_tag_item *t = tags; t != nullptr && t->tag != KVRL_TAG_END;) {
        if (t->tag == KVRL_TAG_MORE) {
            t = reinterpret_cast<const kvrl_tag_item *>(t->data);
            continue;
        }
        if (t->tag >= kEmuRegister0 && t->tag < kEmuRegister0 + 15) {
            unsigned r = t->tag - kEmuRegister0;
            uint32_t v = native_to_m68k(t->data);
            if (r < 8) {
                cpu.d[r] = v;
            } else {
                cpu.a[r - 8] = v;
            }
        }
        ++t;
    }
    {
        std::lock_guard<std::mutex> g(emu().lock);
        ++emu().calls;
    }
    push(cpu, kReturnSentinel);  // the emulator calls the code as a subroutine
    size_t pc = 0;
    for (;;) {
        uint16_t op = fetch16(code, pc);
        pc += 2;
        if (op == 0x48E7) {  // MOVEM.L <list>,-(SP): mask bit 15 = D0 ... bit 0 = A7
            uint16_t mask = fetch16(code, pc);
            pc += 2;
            uint32_t regs[16];
            unsigned n = 0;
            for (unsigned r = 0; r < 16; ++r) {
                if (mask & (0x8000u >> r)) {
                    regs[n++] = r < 8 ? cpu.d[r] : cpu.a[r - 8];
                }
            }
            cpu.a[7] -= 4 * n;
            for (unsigned i = 0; i < n; ++i) {
                cpu.write32(cpu.a[7] + 4 * i, regs[i]);
            }
        } else if (op == 0x4E95) {  // JSR (A5)
            push(cpu, 0xFFFF0000u | static_cast<uint32_t>(pc));
            run_routine(cpu, cpu.a[5]);
        } else if (op == 0x4ED5) {  // JMP (A5): the routine returns to our caller
            run_routine(cpu, cpu.a[5]);
            break;
        } else if (op == 0x588F) {  // ADDQ.L #4,SP
            cpu.a[7] += 4;
        } else if (op == 0x508F) {  // ADDQ.L #8,SP
            cpu.a[7] += 8;
        } else if (op == 0xDEFC) {  // ADDA.W #imm,SP
            cpu.a[7] += static_cast<int16_t>(fetch16(code, pc));
            pc += 2;
        } else if (op == 0x4E75) {  // RTS
            cpu.a[7] += 4;
            break;
        } else {
            std::abort();  // not part of any glue routine
        }
    }
    if (cpu.a[7] != kStackTop) {
        std::abort();  // unbalanced stack: a glue routine is wrong
    }
    return cpu.d[0];
}

}  // namespace hostos
