// The 68k entries of the slots that take a variable-argument list object.
//
// A 68k caller's list object is the address of its variable arguments in
// 68k memory: one big-endian 32-bit word for every int, char or pointer
// (all promoted to 32 bits), two words, high first, for a double or a long
// long.  No native list object can be made from that, so these entries read
// the words themselves: the formatting calls interpret the format text to
// know each argument's size and format every conversion on its own.
#include "platform/frame.h"
#include "platform/handout.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/core_dispatch.h"
#include "internal/endian.h"
#include "internal/entry.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/m68k.h"
#include "internal/mem.h"

#include <cstdio>
#include <cstring>

namespace {

using kvrl::m68k::from_reg;

// The list is one block of 68k memory: its address is translated once.
class ArgList68k {
  public:
    explicit ArgList68k(kvrl_m68k_reg address)
        : next_(reinterpret_cast<const uint8_t *>(kvrl::m68k::to_native(address))) {}
    uint32_t word() {
        uint32_t w = kvrl::load_be32(next_);
        next_ += 4;
        return w;
    }
    uint64_t pair() {
        uint64_t hi = word();
        return hi << 32 | word();
    }

  private:
    const uint8_t *next_;
};

// Text written into a buffer of a given size, counting what would not fit.
class Out {
  public:
    Out(char *buf, size_t cap) : buf_(buf), cap_(cap) {
        if (cap_ != 0) {
            buf_[0] = '\0';
        }
    }
    void put(const char *s, size_t n) {
        for (size_t i = 0; i < n; ++i, ++len_) {
            if (len_ + 1 < cap_) {
                buf_[len_] = s[i];
                buf_[len_ + 1] = '\0';
            }
        }
    }
    size_t length() const { return len_; }

  private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

// One conversion formatted by the runtime's formatter.
template <class T>
void put_conversion(Out &out, const char *spec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec, value);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.put(small, static_cast<size_t>(n));
        return;
    }
    auto *big = static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(n) + 1));
    if (big != nullptr) {
        std::snprintf(big, static_cast<size_t>(n) + 1, spec, value);
        out.put(big, static_cast<size_t>(n));
        KVRL_FREE(big);
    }
}

// Formats fmt with the arguments of a 68k list into buf (cut to cap - 1 and
// terminated); returns the length of the whole text, or -1 for a format
// that asks for what a 68k list cannot hold (%n, long double).
long format_68k(const char *fmt, ArgList68k &args, char *buf, size_t cap) {
    Out out(buf, cap);
    for (const char *p = fmt; *p != '\0';) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            size_t n = q != nullptr ? static_cast<size_t>(q - p) : std::strlen(p);
            out.put(p, n);
            p += n;
            continue;
        }
        if (p[1] == '%') {
            out.put("%", 1);
            p += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion, with * taken from the list.
        char spec[64];
        size_t k = 0;
        spec[k++] = *p++;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr && k < 8) {
            spec[k++] = *p++;
        }
        auto number = [&]() {
            if (*p == '*') {
                ++p;
                k += static_cast<size_t>(
                    std::snprintf(spec + k, sizeof spec - k, "%d", static_cast<int32_t>(args.word())));
                return;
            }
            while (*p >= '0' && *p <= '9' && k < 40) {
                spec[k++] = *p++;
            }
        };
        number();
        if (*p == '.') {
            spec[k++] = *p++;
            number();
        }
        int longs = 0;
        bool size_mod = false;
        for (; *p != '\0' && std::strchr("hlLqjzt", *p) != nullptr; ++p) {
            if (*p == 'l') {
                ++longs;
            } else if (*p == 'q' || *p == 'j') {
                longs = 2;
            } else if (*p == 'L') {
                return -1;
            } else if (*p == 'z' || *p == 't') {
                size_mod = true;
            }
        }
        char conv = *p;
        if (conv == '\0') {
            return -1;
        }
        ++p;
        bool wide = longs >= 2;
        if (wide) {
            spec[k++] = 'l';
            spec[k++] = 'l';
        }
        spec[k++] = conv;
        spec[k] = '\0';
        (void)size_mod;  // size_t and ptrdiff_t are 32 bits on the 68k side
        switch (conv) {
        case 'd':
        case 'i':
            if (wide) {
                put_conversion(out, spec, static_cast<long long>(args.pair()));
            } else {
                put_conversion(out, spec, static_cast<int>(static_cast<int32_t>(args.word())));
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (wide) {
                put_conversion(out, spec, static_cast<unsigned long long>(args.pair()));
            } else {
                put_conversion(out, spec, static_cast<unsigned>(args.word()));
            }
            break;
        case 'c':
            put_conversion(out, spec, static_cast<int>(args.word() & 0xFF));
            break;
        case 'p':
            put_conversion(out, spec, reinterpret_cast<void *>(kvrl::m68k::to_native(args.word())));
            break;
        case 's': {
            auto *s = reinterpret_cast<const char *>(kvrl::m68k::to_native(args.word()));
            put_conversion(out, spec, s != nullptr ? s : "(null)");
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            uint64_t bits = args.pair();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            put_conversion(out, spec, d);
            break;
        }
        default:
            return -1;  // %n and unknown conversions
        }
    }
    return static_cast<long>(out.length());
}

// Formats into a stack buffer, or a block of the whole length when larger;
// the text is handed to use(text, length).  Returns use's result, or -1.
template <class Use>
int with_68k_text(const char *fmt, kvrl_m68k_reg list, Use use) {
    char small[512];
    ArgList68k args(list);
    long n = format_68k(fmt, args, small, sizeof small);
    if (n < 0) {
        return -1;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        return use(small, static_cast<int>(n));
    }
    auto *big = static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        return -1;
    }
    ArgList68k again(list);
    format_68k(fmt, again, big, static_cast<size_t>(n) + 1);
    int r = use(big, static_cast<int>(n));
    KVRL_FREE(big);
    return r;
}

// The i-th argument of a routine of the core's table, called by a 68k
// provider with its arguments on the 68k stack.
template <class T>
T stack_arg(const kvrl_m68k_reg *r, unsigned i) {
    return from_reg<T>(kvrl::handout::m68k_stack_word(r, i));
}

}  // namespace

extern "C" {

// BIO_printf_va(bio: A0, format: A1, list: A2)
kvrl_m68k_reg kvrl_m68k_BIO_printf_va(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    BIO *bio = from_reg<BIO *>(r[kvrl::m68k::kA0]);
    const char *fmt = from_reg<const char *>(r[kvrl::m68k::kA0 + 1]);
    if (fmt == nullptr) {
        return static_cast<kvrl_m68k_reg>(-1);
    }
    int n = with_68k_text(fmt, r[kvrl::m68k::kA0 + 2], [bio](const char *text, int len) {
        return len == 0 ? BIO_write(bio, text, 0) : BIO_write(bio, text, len);
    });
    return static_cast<kvrl_m68k_reg>(n);
}

// ERR_record_reason_va(lib: D0, reason: D1, format: A0, list: A1)
kvrl_m68k_reg kvrl_m68k_ERR_record_reason_va(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    int lib = from_reg<int>(r[kvrl::m68k::kD0]);
    int reason = from_reg<int>(r[kvrl::m68k::kD1]);
    const char *fmt = from_reg<const char *>(r[kvrl::m68k::kA0]);
    if (fmt == nullptr) {
        ERR_record_reason(lib, reason, nullptr);
        return 0;
    }
    // The same 1,023 characters as a native raise keeps.
    char text[1024];
    ArgList68k args(r[kvrl::m68k::kA0 + 1]);
    if (format_68k(fmt, args, text, sizeof text) < 0) {
        text[0] = '\0';
    }
    ERR_record_reason(lib, reason, "%s", text);
    return 0;
}

// ERR_append_data_va(count: D0, list: A0): the list holds count text pointers.
kvrl_m68k_reg kvrl_m68k_ERR_append_data_va(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    int num = from_reg<int>(r[kvrl::m68k::kD0]);
    if (num <= 0) {
        kvrl_err_append_data_array(0, nullptr);
        return 0;
    }
    auto *texts = static_cast<const char **>(KVRL_MALLOC_ARRAY(static_cast<size_t>(num), sizeof(char *)));
    if (texts == nullptr) {
        return 0;
    }
    ArgList68k args(r[kvrl::m68k::kA0]);
    for (int i = 0; i < num; ++i) {
        texts[i] = reinterpret_cast<const char *>(kvrl::m68k::to_native(args.word()));
    }
    kvrl_err_append_data_array(num, texts);
    KVRL_FREE(texts);
    return 0;
}

// EVP_PKEY_Q_vkeygen(libctx: A0, propq: A1, type: A2, list: A3): "RSA" reads
// one word (the modulus bits), "EC" one pointer (the group name).
kvrl_m68k_reg kvrl_m68k_EVP_PKEY_Q_vkeygen(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    auto *libctx = from_reg<KVRL_LIB_CTX *>(r[kvrl::m68k::kA0]);
    const char *propq = from_reg<const char *>(r[kvrl::m68k::kA0 + 1]);
    const char *type = from_reg<const char *>(r[kvrl::m68k::kA0 + 2]);
    size_t bits = 0;
    const char *group = nullptr;
    if (type != nullptr) {
        ArgList68k args(r[kvrl::m68k::kA0 + 3]);
        if (KOVREL_str_compare_nocase(type, "RSA") == 0) {
            bits = args.word();
        } else if (KOVREL_str_compare_nocase(type, "EC") == 0) {
            group = reinterpret_cast<const char *>(kvrl::m68k::to_native(args.word()));
        }
    }
    return kvrl::m68k::to_reg(r, kvrl_pkey_q_keygen(libctx, propq, type, bits, group));
}

// The core's functions of a provider's table that take an argument list
// or hand out a table, for 68k providers; their 68k entries install the
// opener's data base (internal/handout.h, Stubs68k).

// vset_error(handle, reason, format, list)
kvrl_m68k_reg kvrl_m68k_core_vset_error(kvrl_m68k_reg *r) {
    auto *handle = stack_arg<const KVRL_CORE_HANDLE *>(r, 0);
    auto reason = stack_arg<uint32_t>(r, 1);
    auto *fmt = stack_arg<const char *>(r, 2);
    if (fmt == nullptr) {
        kvrl::core::set_error_text(handle, reason, nullptr);
        return 0;
    }
    char text[1024];
    ArgList68k args(kvrl::handout::m68k_stack_word(r, 3));
    if (format_68k(fmt, args, text, sizeof text) < 0) {
        text[0] = '\0';
    }
    kvrl::core::set_error_text(handle, reason, text);
    return 0;
}

// bio_vprintf(core BIO, format, list)
kvrl_m68k_reg kvrl_m68k_core_bio_vprintf(kvrl_m68k_reg *r) {
    auto *bio = stack_arg<KVRL_CORE_BIO *>(r, 0);
    auto *fmt = stack_arg<const char *>(r, 1);
    if (fmt == nullptr) {
        return static_cast<kvrl_m68k_reg>(-1);
    }
    const int n = with_68k_text(fmt, kvrl::handout::m68k_stack_word(r, 2), [bio](const char *text, int len) {
        return kvrl::core::bio_write_text(bio, text, len);
    });
    return static_cast<kvrl_m68k_reg>(n);
}

// bio_vsnprintf(buffer, size, format, list): the length below the size, else -1.
kvrl_m68k_reg kvrl_m68k_core_bio_vsnprintf(kvrl_m68k_reg *r) {
    auto *buf = stack_arg<char *>(r, 0);
    auto size = stack_arg<size_t>(r, 1);
    auto *fmt = stack_arg<const char *>(r, 2);
    if (fmt == nullptr) {
        return static_cast<kvrl_m68k_reg>(-1);
    }
    ArgList68k args(kvrl::handout::m68k_stack_word(r, 3));
    const long n = format_68k(fmt, args, buf, size);
    return static_cast<kvrl_m68k_reg>(n >= 0 && static_cast<size_t>(n) < size ? n : -1);
}

// provider_get0_dispatch(provider): a built-in provider's table as trap records.
kvrl_m68k_reg kvrl_m68k_core_provider_get0_dispatch(kvrl_m68k_reg *r) {
    auto *prov = stack_arg<const KVRL_CORE_HANDLE *>(r, 0);
    return kvrl::m68k::to_reg(r, kvrl::core::provider_get0_dispatch_handed(prov, true));
}

}  // extern "C"
