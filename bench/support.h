// Shared by the benchmark programs: one opener for the whole run with the
// library's start-up done (so the capability word is probed and the
// choosers pick what the processor would run), skipping the processor
// forms this processor lacks, and the rivals on the units our forms use.
//
// A program defines its benchmarks in a function `void register_all()` and
// ends with KVRL_BENCH_MAIN(register_all).  Rivals run on the processor
// units the library's own forms use and no others, so that a ratio sets
// like against like: on x86-64 the baseline and the extensions of the
// library's host forms (SSSE3's byte shuffle for AES, PCLMULQDQ for GHASH;
// no AES-NI, no SHA extensions).  Nettle: the program restarts itself with
// NETTLE_FAT_OVERRIDE=pclmul unless that variable is set, since Nettle
// chooses its routines when it is loaded (Nettle has no SSSE3 AES); Botan:
// every CPUID bit cleared but SSE2, SSSE3 and CLMUL.  The cross-built
// rivals of the PowerPC build are plain C.
#pragma once

#include <kovrel/crypto.h>

#include "internal/cpu.h"

#include <benchmark/benchmark.h>

#include "test/support/session.h"
#include "platform/host/exec.h"

#include <kovrel/vossik.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(KOVREL_BENCH_NETTLE) && defined(__x86_64__)
#include <unistd.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#define BOTAN_NO_DEPRECATED_WARNINGS 1  // cpuid.h is public in Botan 2 but marked as becoming internal
#include <botan/cpuid.h>
#endif

namespace kvrl_bench {

// GNUTLS_CPUID_OVERRIDE for GnuTLS and the programs over it (ngtcp2's): the
// extensions of the library's host forms, SSSE3 (0x4) and PCLMUL (0x8).
inline constexpr const char *kGnutlsMatched = "0xC";  // 0x4 SSSE3 | 0x8 PCLMUL

// With KVRL_BENCH_ITERATIONS set, the benchmark runs exactly that many
// iterations, once, so that two instruction counts of it (callgrind) differ
// by the iterations alone (bench/envelope_cost.sh).
inline benchmark::internal::Benchmark *fixed_iterations(benchmark::internal::Benchmark *b) {
    if (const char *n = std::getenv("KVRL_BENCH_ITERATIONS")) {
        b->Iterations(std::strtoll(n, nullptr, 10));
    }
    return b;
}

// The message lengths every benchmark runs.
inline void sizes(benchmark::internal::Benchmark *b) { b->Arg(16)->Arg(1024)->Arg(16384); }

inline void set_throughput(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Runs fn(p, n, out) once per iteration over a message of state.range(0)
// bytes, with a 64-byte output buffer: a digest, a MAC.
template <class F>
void over_message(benchmark::State &state, F fn) {
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    uint8_t out[64];
    for (auto _ : state) {
        fn(msg.data(), msg.size(), out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    set_throughput(state);
}

// Runs fn once per iteration; an operation is an item.
template <class F>
void each(benchmark::State &state, F fn) {
    for (auto _ : state) {
        fn();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The opener of the run, with its data base installed and start-up done.
inline const kvrl_test::Session &opened() {
    static const kvrl_test::Session s;
    static const int started = KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    (void)started;
    return s;
}

// The calling task gets the host's socket library, once (for the rows
// that talk over loopback).
inline bool sockets_ready() {
    static int32_t err = 0;
    static const bool ok = [] {
        kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
                                      {KVRL_TAG_END, 0}};
        return lib != nullptr && kvrl_test::set_up_task_again(opened(), tags) == 0;
    }();
    return ok;
}

// Whether this processor may run the form (a row of a kForms table); when
// not, the benchmark is reported as skipped instead of dying on the first
// instruction the processor lacks.
template <class Form>
bool runnable(benchmark::State &state, const Form &form) {
    if (!runs(form, kvrl_cpu_caps())) {
        state.SkipWithError("not available on this processor");
        return false;
    }
    return true;
}

// Registers fn(state, args...) as name over the message lengths.
template <class F, class... A>
void add(const std::string &name, F fn, A... args) {
    sizes(benchmark::RegisterBenchmark(name.c_str(), fn, args...));
}

inline void matched_rivals([[maybe_unused]] char **argv) {
#if defined(KOVREL_BENCH_NETTLE) && defined(__x86_64__)
    if (std::getenv("NETTLE_FAT_OVERRIDE") == nullptr) {
        setenv("NETTLE_FAT_OVERRIDE", "pclmul", 1);
        execv("/proc/self/exe", argv);
    }
#endif
#if defined(KOVREL_BENCH_BOTAN)
    constexpr uint64_t kKept =
        Botan::CPUID::CPUID_SSE2_BIT | Botan::CPUID::CPUID_SSSE3_BIT | Botan::CPUID::CPUID_CLMUL_BIT;
    for (int bit = 0; bit < 64; ++bit) {
        if (((uint64_t{1} << bit) & kKept) == 0) {
            Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(uint64_t{1} << bit));
        }
    }
#endif
}

inline int main(int argc, char **argv, void (*register_all)()) {
    matched_rivals(argv);
    (void)opened();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvrl_bench

#define KVRL_BENCH_MAIN(register_all) \
    int main(int argc, char **argv) { return kvrl_bench::main(argc, argv, register_all); }
