// Memory allocation: hooks, failures and their errors, arrays, alignment,
// wiping and constant-time comparison.
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "platform/host/emul68k.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Mem = kvrl_test::OpenerTest;

// Removes the oldest queued error and returns its code, or 0 when nothing was raised.
uint32_t take_code() { return ERR_take_oldest_code(); }

TEST_F(Mem, ZeroSizeGivesNullWithoutAnError) {
    // The queue is emptied first, so an error left from earlier cannot pass for one raised by the
    // call.
    ERR_clear_all();
    EXPECT_EQ(nullptr, CRYPTO_mem_alloc(0, "f.c", 1));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(Mem, HooksCanChangeOnlyBeforeTheFirstAllocation) {
    KOVREL_free(KOVREL_malloc(1));  // the default path closes the hooks
    // Once an allocation has gone through the default path, even a request that names no hooks is
    // refused with 0.
    EXPECT_EQ(0, CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr));
    CRYPTO_mem_alloc_fn a;
    // Outputs the caller does not want may be null. The hook reported by default is
    // CRYPTO_mem_alloc itself.
    CRYPTO_mem_get_hooks(&a, nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(CRYPTO_mem_alloc), reinterpret_cast<void *>(a));
}

// Array overflow and alignment errors name the caller's file and line, and
// no function; without a file or line nothing is raised.
TEST_F(Mem, ArgumentErrors) {
    // Each case is one failing call that takes its location as arguments, so the loop below can
    // run it both with and without one. The lambdas capture nothing, which lets them convert to
    // plain function pointers. The array products reach 2^32 or just above: in 32 bits 0x10000 x
    // 0x10000 would wrap to 0, and 0x10000 x 0x10001 to 0x10000, a size that looks quite ordinary.
    struct {
        const char *what;
        void *(*call)(const char *f, int l);
        uint32_t code;
    } cases[] = {
        {"array 0x10000 x 0x10000", [](const char *f, int l) { return CRYPTO_mem_alloc_array(0x10000, 0x10000, f, l); },
         ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW)},
        {"zeroed array", [](const char *f, int l) { return CRYPTO_mem_alloc_array_zero(0x10000, 0x10001, f, l); },
         ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW)},
        {"resize array", [](const char *f, int l) { return CRYPTO_mem_resize_array(nullptr, 0x80000000u, 2, f, l); },
         ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW)},
        {"alignment 3",
         [](const char *f, int l) {
             // 3 is not a power of two. The size is small, so only the alignment can be the reason
             // for the refusal.
             void *r;
             return CRYPTO_mem_alloc_aligned(16, 3, &r, f, l);
         },
         ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT)},
        {"alignment 0",
         [](const char *f, int l) {
             void *r;
             return CRYPTO_mem_alloc_aligned(16, 0, &r, f, l);
         },
         ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT)},
        {"alignment 131072",
         [](const char *f, int l) {
             // 131072 is a power of two but above the limit; AlignedBlocks shows that 65536 is
             // still accepted.
             void *r;
             return CRYPTO_mem_alloc_aligned(16, 131072, &r, f, l);
         },
         ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT)},
        {"size + alignment",
         [](const char *f, int l) {
             void *r;
             // The alignment is valid here, but 0xFFFFFFF0 + 64 is 0x100000030, which would wrap
             // to 0x30 in 32 bits.
             return CRYPTO_mem_alloc_aligned(0xFFFFFFF0u, 64, &r, f, l);
         },
         ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW)},
    };
    for (auto &c : cases) {
        // Each case starts with an empty queue, so the first entry taken below is its own.
        ERR_clear_all();
        EXPECT_EQ(nullptr, c.call("mem_test.c", 77)) << c.what;
        const char *file, *func;
        int line;
        // Taking the entry also removes it, so the later check for 0 really tests the call without
        // a location.
        EXPECT_EQ(c.code, ERR_take_oldest_full(&file, &line, &func, nullptr, nullptr)) << c.what;
        EXPECT_STREQ("mem_test.c", file);
        EXPECT_EQ(77, line);
        // A missing function name is reported as an empty string, not as null.
        EXPECT_STREQ("", func);
        EXPECT_EQ(nullptr, c.call(nullptr, 0)) << c.what;
        EXPECT_EQ(0u, take_code()) << c.what << ": raised without a location";
    }
}

TEST_F(Mem, AlignedBlocks) {
    void *release = reinterpret_cast<void *>(1);
    void *p = CRYPTO_mem_alloc_aligned(100, 65536, &release, __FILE__, __LINE__);
    ASSERT_NE(nullptr, p);
    // p is the aligned address inside a block, and release is what must be freed. The two need not
    // be equal, so p itself is never passed to the free call.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 65536);
    EXPECT_NE(nullptr, release);
    std::memset(p, 1, 100);
    KOVREL_free(release);
    // release still holds the pointer freed above. A failing call must set it to null, so that a
    // caller who frees it regardless does not free a block twice.
    void *q = CRYPTO_mem_alloc_aligned_array(0x10000, 0x10000, 16, &release, nullptr, 0);
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(nullptr, release);
}

TEST_F(Mem, ResizeWipe) {
    auto *p = static_cast<unsigned char *>(KOVREL_malloc(32));
    std::memset(p, 0xEE, 32);
    // Smaller: the same block, the tail wiped.
    EXPECT_EQ(p, CRYPTO_mem_resize_wipe(p, 32, 8, __FILE__, __LINE__));
    // Bytes 0 to 7 are kept and 8 to 31 become zero. The block itself has not shrunk, so reading
    // up to p[31] is still within it.
    for (int i = 8; i < 32; ++i) {
        EXPECT_EQ(0, p[i]) << i;
    }
    EXPECT_EQ(0xEE, p[7]);
    // The same size: a new block with the contents.
    auto *q = static_cast<unsigned char *>(CRYPTO_mem_resize_wipe(p, 8, 8, __FILE__, __LINE__));
    ASSERT_NE(nullptr, q);
    // The old and new blocks exist together while the contents are copied, so their addresses
    // differ. From here on p must not be used.
    EXPECT_NE(p, q);
    EXPECT_EQ(0xEE, q[0]);
    // Growing keeps all of the old bytes; q[7] is the last of the eight.
    q = static_cast<unsigned char *>(CRYPTO_mem_resize_wipe(q, 8, 64, __FILE__, __LINE__));
    EXPECT_EQ(0xEE, q[7]);
    // A new size of 0 ends the block and returns null, so q is not freed afterwards.
    EXPECT_EQ(nullptr, CRYPTO_mem_resize_wipe(q, 64, 0, __FILE__, __LINE__));
    // A null block with an old size of 0 acts as a plain allocation.
    void *n = CRYPTO_mem_resize_wipe(nullptr, 0, 16, __FILE__, __LINE__);
    EXPECT_NE(nullptr, n);
    KOVREL_free(n);
}

// A resize to a larger or smaller size keeps the contents; every block is
// aligned for any type and wholly usable; and blocks live at the same time
// never overlap, however often their sizes were used before.
TEST_F(Mem, BlocksOfEverySizeKeepTheirContents) {
    // The sizes step across 16, 512 and 1024 from both sides, then swing between large and small,
    // so that both growing and shrinking are covered.
    const size_t kSizes[] = {1, 15, 16, 17, 31, 100, 200, 511, 512, 513, 1000, 1024, 1025, 5000, 64, 3, 700, 2};
    auto *p = static_cast<unsigned char *>(CRYPTO_mem_alloc(kSizes[0], __FILE__, __LINE__));
    ASSERT_NE(nullptr, p);
    p[0] = 0x5A;
    size_t have = 1;
    for (size_t i = 1; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
        const size_t n = kSizes[i];
        SCOPED_TRACE(std::to_string(have) + " -> " + std::to_string(n));
        auto *q = static_cast<unsigned char *>(CRYPTO_mem_resize(p, n, __FILE__, __LINE__));
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % alignof(std::max_align_t));
        // Only the smaller of the old and new sizes is defined after a resize, so no more than
        // that is compared. Byte k holds 0x5A + k, reduced to eight bits, so a shifted copy would
        // show as well as a lost one.
        for (size_t k = 0; k < (have < n ? have : n); ++k) {
            ASSERT_EQ(static_cast<unsigned char>(0x5A + k), q[k]) << k;
        }
        // The whole new size is written, which tests that it is usable and sets up the contents
        // for the next step.
        for (size_t k = 0; k < n; ++k) {
            q[k] = static_cast<unsigned char>(0x5A + k);
        }
        p = q;
        have = n;
    }
    CRYPTO_mem_release(p, __FILE__, __LINE__);

    // Rounds of blocks of mixed sizes, half of them released and made again
    // between rounds: each keeps its own pattern to the end.
    struct Live {
        unsigned char *p;
        size_t n;
        unsigned char tag;
    };
    std::vector<Live> live;
    unsigned seed = 7;
    auto next_size = [&seed] {
        // A linear congruential generator with a fixed seed, so every run sees the same sizes. The
        // upper half of the state is used, reduced to 1 to 1200 bytes.
        seed = seed * 1103515245u + 12345u;
        return static_cast<size_t>(1 + (seed >> 16) % 1200);
    };
    for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < 60; ++k) {
            const size_t n = next_size();
            auto *b = static_cast<unsigned char *>(CRYPTO_mem_alloc(n, __FILE__, __LINE__));
            ASSERT_NE(nullptr, b);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t));
            // Seven is odd, so the tag repeats only after 256 positions, and the 60 blocks made in
            // one round all differ from each other.
            const auto tag = static_cast<unsigned char>(live.size() * 7 + 1);
            std::memset(b, tag, n);
            live.push_back({b, n, tag});
        }
        // The survivors of earlier rounds are checked along with the new blocks, before anything
        // is released, so a block handed out twice shows up as a foreign tag.
        for (size_t k = 0; k < live.size(); ++k) {
            for (size_t j = 0; j < live[k].n; ++j) {
                ASSERT_EQ(live[k].tag, live[k].p[j]) << "block " << k << " byte " << j;
            }
        }
        // Walking down from the end lets erase shift only entries already visited. Round 0
        // releases the even positions, round 1 the odd ones, and so on in turn.
        for (size_t k = live.size(); k-- > 0;) {
            if (k % 2 == static_cast<size_t>(round % 2)) {
                CRYPTO_mem_release(live[k].p, __FILE__, __LINE__);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
    }
    for (const Live &l : live) {
        CRYPTO_mem_release(l.p, __FILE__, __LINE__);
    }
}

// Tasks allocating, resizing and releasing small blocks at once: no block
// is handed to two of them.
using MemCacheConcurrency = kvrl_test::OpenerTest;

TEST_F(MemCacheConcurrency, TasksShareTheCacheWithoutSharingBlocks) {
    constexpr int kTasks = 4;
    // The tasks only count their failures here, and the count is tested once, after all of them
    // have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([this, t, &bad] {
            // Each thread installs the fixture's opener for itself, and it stays installed until
            // the lambda returns, after the last releases.
            kvrl_test::Opener::Install in(opener_);
            unsigned char *held[16] = {};
            size_t sizes[16] = {};
            const auto tag = static_cast<unsigned char>(0x10 + t);
            for (int i = 0; i < 3000; ++i) {
                // Sixteen slots are visited in turn, so a block lives for sixteen steps while the
                // other tasks allocate around it.
                const int k = i % 16;
                if (held[k] != nullptr) {
                    for (size_t j = 0; j < sizes[k]; ++j) {
                        // Another task given the same block would have filled it with its own tag.
                        // The break counts a damaged block once, not once a byte.
                        if (held[k][j] != tag) {
                            bad.fetch_add(1);
                            break;
                        }
                    }
                    // A slot comes round every 16 steps and 16 % 3 is 1, so it is resized on every
                    // third visit and released and replaced on the others. Slot 0 is replaced at
                    // steps 16 and 32 and resized at 48.
                    if (i % 3 == 0) {
                        const size_t n = 1 + static_cast<size_t>((i * 37 + t * 11) % 700);
                        auto *q = static_cast<unsigned char *>(CRYPTO_mem_resize(held[k], n, __FILE__, __LINE__));
                        // A failed resize leaves the old block valid, so the slot keeps its
                        // pointer and size for the next visit.
                        if (q == nullptr) {
                            bad.fetch_add(1);
                            continue;
                        }
                        // The tag is written over the full new size, because bytes gained by
                        // growing have no defined value.
                        std::memset(q, tag, n);
                        held[k] = q;
                        sizes[k] = n;
                        continue;
                    }
                    CRYPTO_mem_release(held[k], __FILE__, __LINE__);
                    held[k] = nullptr;
                }
                sizes[k] = 1 + static_cast<size_t>((i * 13 + t * 5) % 600);
                held[k] = static_cast<unsigned char *>(CRYPTO_mem_alloc(sizes[k], __FILE__, __LINE__));
                // The slot is then null, and the test at the top of the loop skips its check on
                // the next visit.
                if (held[k] == nullptr) {
                    bad.fetch_add(1);
                    continue;
                }
                std::memset(held[k], tag, sizes[k]);
            }
            for (unsigned char *b : held) {
                CRYPTO_mem_release(b, __FILE__, __LINE__);
            }
        });
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    EXPECT_EQ(0, bad.load());
}

TEST_F(Mem, ResizeKeepsTheBlockOnFailure) {
    auto *p = static_cast<char *>(KOVREL_malloc(8));
    std::strcpy(p, "keep");
    // The size is far beyond what can be allocated, and no location is passed. On failure the
    // block still belongs to the caller with its contents, and the last line of the test ends it.
    EXPECT_EQ(nullptr, CRYPTO_mem_resize(p, SIZE_MAX - 64, nullptr, 0));
    EXPECT_STREQ("keep", p);
    EXPECT_EQ(nullptr, CRYPTO_mem_resize(p, 0, __FILE__, __LINE__));  // releases
}

TEST_F(Mem, WipeAndDiffer) {
    // Short spans by words, long ones (from 512 bytes) by the C library's
    // fill: each wipes exactly its bytes.
    unsigned char buf[4200];
    // The lengths fall on both sides of the 512-byte switch, and the offsets make the start
    // unaligned. The longest span ends at 4097 + 3 = 4100, so there are always bytes after it to
    // catch an overrun.
    for (size_t len : {0, 1, 6, 7, 13, 33, 511, 512, 513, 4097}) {
        for (size_t off : {0, 1, 3}) {
            std::memset(buf, 0xFF, sizeof buf);
            KOVREL_mem_wipe(buf + off, len);
            size_t wrong = 0, first = sizeof buf;
            for (size_t i = 0; i < sizeof buf; ++i) {
                const bool inside = i >= off && i < off + len;
                if (buf[i] != (inside ? 0 : 0xFF)) {
                    // The postfix increment makes only the first mismatch record its index, while
                    // later ones just add to the count.
                    first = wrong++ == 0 ? i : first;
                }
            }
            EXPECT_EQ(wrong, 0u) << len << "@" << off << " first wrong byte " << first;
        }
    }
    // The arrays differ only in the last byte, so lengths 0 and 4 must report equality. The result
    // for a difference is 1 whichever side is larger.
    unsigned char a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 6};
    EXPECT_EQ(0, CRYPTO_mem_differ(a, b, 0));
    EXPECT_EQ(0, CRYPTO_mem_differ(a, b, 4));
    EXPECT_EQ(1, CRYPTO_mem_differ(a, b, 5));
}

TEST_F(Mem, SecureHeapQueriesAnswerZero) {
    EXPECT_EQ(0, CRYPTO_secure_heap_init(4096, 32));
    EXPECT_EQ(0, CRYPTO_secure_heap_ready());
    EXPECT_EQ(0u, CRYPTO_secure_heap_used());
    // Secure allocation still succeeds though the heap reports that it is not ready. Such a block
    // is not counted as owned, and its size is given as 0.
    void *p = CRYPTO_secure_mem_alloc_zero(24, __FILE__, __LINE__);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, CRYPTO_secure_mem_owned(p));
    EXPECT_EQ(0u, CRYPTO_secure_mem_block_size(p));
    CRYPTO_secure_mem_release(p, __FILE__, __LINE__);
    EXPECT_EQ(0, CRYPTO_secure_heap_done());
}

// An application's allocator sees every block, natively or as 68k code.
struct hook_log {
    // Shared by the native hooks and the 68k allocator below, so each test that counts calls
    // resets it before it starts.
    int allocs = 0, resizes = 0, releases = 0;
    std::string file;
    size_t wiped_bytes_seen = 0;
} g_log;

void *log_alloc(size_t n, const char *file, int) {
    ++g_log.allocs;
    // The file may be null, and a std::string cannot be assigned from a null pointer.
    g_log.file = file != nullptr ? file : "";
    return malloc(n);
}
void *log_resize(void *p, size_t n, const char *, int) {
    ++g_log.resizes;
    return realloc(p, n);
}
void log_release(void *p, const char *, int) {
    ++g_log.releases;
    free(p);
}

TEST(MemHooks, InstalledHooksSeeEveryCall) {
    kvrl_test::Opener o(false);
    g_log = {};
    o.run([] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(log_alloc, log_resize, log_release));
        // The totals are compared exactly afterwards, so one allocation, one resize and one
        // release must each reach the hook once, with no extra calls of the library's own.
        void *p = CRYPTO_mem_alloc(10, "hooked.c", 3);
        p = CRYPTO_mem_resize(p, 20, "hooked.c", 4);
        CRYPTO_mem_release(p, "hooked.c", 5);
        // Hooks stay changeable: only the default path closes them.
        EXPECT_EQ(1, CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr));
    });
    EXPECT_EQ(1, g_log.allocs);
    EXPECT_EQ(1, g_log.resizes);
    EXPECT_EQ(1, g_log.releases);
    EXPECT_EQ("hooked.c", g_log.file);
}

// Secure blocks are wiped whole on release, however they are released and
// whatever size the caller names; other blocks pass through the secure
// calls untouched.
struct release_log {
    std::vector<std::string> bytes;  // what each release found in its block
    std::vector<size_t> sizes;
} g_release;
// The release hook is not told a size, so each block's length is kept here by address from
// allocation to release.
std::map<void *, size_t> g_sizes;

void *sized_alloc(size_t n, const char *, int) {
    void *p = malloc(n);
    g_sizes[p] = n;
    return p;
}
void *sized_resize(void *p, size_t n, const char *, int) {
    // The old address is forgotten before realloc, which may free it and let it be handed out
    // again. The new one is recorded afterwards, even when the block did not move.
    g_sizes.erase(p);
    void *q = realloc(p, n);
    g_sizes[q] = n;
    return q;
}
void sized_release(void *p, const char *, int) {
    if (p != nullptr) {
        // The bytes are copied before the block is freed, over its recorded length and not one
        // named by the caller. The constructor with a length keeps zero bytes that would otherwise
        // end the string.
        g_release.bytes.emplace_back(static_cast<char *>(p), g_sizes[p]);
        g_sizes.erase(p);
    }
    free(p);
}

// An empty string counts as zero too, so the checks on it are paired with a size or run on a
// release known to have happened.
bool all_zero(const std::string &s) { return s.find_first_not_of('\0') == std::string::npos; }

TEST(MemHooks, SecureBlocksAreWipedWholeHoweverReleased) {
    kvrl_test::Opener o(false);
    o.run([] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(sized_alloc, sized_resize, sized_release));
        g_release = {};
        const struct {
            const char *how;
            void (*release)(void *p);
        } ways[] = {
            {"secure release", [](void *p) { CRYPTO_secure_mem_release(p, __FILE__, __LINE__); }},
            {"secure wipe of fewer bytes", [](void *p) { CRYPTO_secure_mem_wipe_release(p, 3, __FILE__, __LINE__); }},
            {"plain release", [](void *p) { CRYPTO_mem_release(p, __FILE__, __LINE__); }},
            {"resize to nothing", [](void *p) { EXPECT_EQ(nullptr, CRYPTO_mem_resize(p, 0, __FILE__, __LINE__)); }},
        };
        for (const auto &w : ways) {
            g_release = {};
            auto *p = static_cast<char *>(CRYPTO_secure_mem_alloc(48, __FILE__, __LINE__));
            ASSERT_NE(nullptr, p);
            // The block is filled with non-zero bytes, so zeros seen at release can only come from
            // wiping. The second way names just 3 bytes, yet all 48 must be clear.
            std::memset(p, 'S', 48);
            w.release(p);
            // The last release is the block's (records of the size table may go first).
            ASSERT_FALSE(g_release.bytes.empty()) << w.how;
            EXPECT_EQ(48u, g_release.bytes.back().size()) << w.how;
            EXPECT_TRUE(all_zero(g_release.bytes.back())) << w.how;
        }
        // An ordinary block through the secure calls: released as it is.
        g_release = {};
        auto *plain = static_cast<char *>(CRYPTO_mem_alloc(16, __FILE__, __LINE__));
        std::memset(plain, 'P', 16);
        CRYPTO_secure_mem_release(plain, __FILE__, __LINE__);
        // An ordinary block causes a single release with its 16 bytes intact, so the secure call
        // has to tell the two kinds of block apart.
        ASSERT_EQ(1u, g_release.bytes.size());
        EXPECT_EQ(std::string(16, 'P'), g_release.bytes.back());
        // A secure block that grows stays secure: the old one is wiped.
        g_release = {};
        auto *grow = static_cast<char *>(CRYPTO_secure_mem_alloc(8, __FILE__, __LINE__));
        // Seven letters and the terminator fill the 8 bytes exactly, which also lets the result be
        // compared as a string.
        std::memcpy(grow, "SECRET!", 8);
        grow = static_cast<char *>(CRYPTO_mem_resize(grow, 64, __FILE__, __LINE__));
        ASSERT_NE(nullptr, grow);
        EXPECT_STREQ("SECRET!", grow);
        bool old_wiped = false;
        for (auto &b : g_release.bytes) {
            // Other blocks may be released during the resize, so the old one is looked for by its
            // size of 8. sized_resize logs no release, so a match shows that the old block went
            // through the release hook, already wiped.
            old_wiped = old_wiped || (b.size() == 8 && all_zero(b));
        }
        EXPECT_TRUE(old_wiped);
        g_release = {};
        // Even a plain release must wipe the grown block, which shows that it kept its secure
        // status.
        CRYPTO_mem_release(grow, __FILE__, __LINE__);
        EXPECT_TRUE(all_zero(g_release.bytes.back()));
    });
}

uint32_t m68k_alloc(hostos::M68kCpu &cpu) {
    // A 68k allocator: (size, file, line) on its stack.
    ++g_log.allocs;
    // Argument 0 is the size. The block comes from malloc, so log_release can free it natively.
    void *p = malloc(cpu.stack_arg(0));
    // The routine hands its result back as a 68k address, so the native pointer is converted
    // first.
    return hostos::native_to_m68k(reinterpret_cast<uintptr_t>(p));
}

TEST(MemHooks, A68kAllocatorIsCalledThroughTheEmulator) {
    kvrl_test::Opener o(false);
    g_log = {};
    // The registered routine is known by an address that can stand in for a function pointer, but
    // it must be run by the emulator and not called directly.
    void *hook = hostos::m68k_register_routine(m68k_alloc);
    o.run([hook] {
        // Only the allocation hook is 68k code; resize and release stay native, so one set may mix
        // the two kinds.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(reinterpret_cast<CRYPTO_mem_alloc_fn>(hook), log_resize, log_release));
        void *p = CRYPTO_mem_alloc(64, __FILE__, __LINE__);
        ASSERT_NE(nullptr, p);
        // Writing the whole block shows that the returned address was converted back to usable
        // native memory.
        std::memset(p, 0, 64);
        CRYPTO_mem_release(p, __FILE__, __LINE__);
    });
    EXPECT_EQ(1, g_log.allocs);
    EXPECT_EQ(1, g_log.releases);
}

}  // namespace

namespace {

// Fails every request, including those the library makes for itself while it raises the error.
void *refuse_alloc(size_t, const char *, int) { return nullptr; }

// The raise of a failed allocation starts the library's first stage, whose
// own allocations fail too: that must end, not recurse.
TEST(MemHooks, AFailureBeforeTheFirstStageEnds) {
    kvrl_test::Opener o;
    o.run([] {
        // Only allocation is replaced; null leaves the other two hooks as they are. It is done
        // before anything else, because an allocation on the default path would close the hooks.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refuse_alloc, nullptr, nullptr));
        EXPECT_EQ(nullptr, CRYPTO_mem_alloc(16, "first.c", 1));
        // Nothing came from the default path: the defaults can come back.
        EXPECT_EQ(1, CRYPTO_mem_set_hooks(CRYPTO_mem_alloc, nullptr, nullptr));
    });
}

}  // namespace
