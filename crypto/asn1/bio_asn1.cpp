// The ASN.1 filter: every block written through it leaves as one primitive
// element (an OCTET STRING unless set otherwise), after the prefix
// callback's bytes and before the suffix callback's, which the flush
// writes.  It is how a streamed encoding carries content of any length:
// the prefix opens a constructed indefinite-length string, the blocks are
// its pieces, the suffix closes it (BIO_new_NDEF).
//
// Short writes of next are resumed where they stopped: the state records
// whether the call stands in the extra bytes, a header or the data, so a
// retried call continues the same element.
#include "internal/asn1_stream.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/handout.h"
#include "internal/mem.h"

#include <climits>

namespace {

enum class State { kStart, kPrefixCopy, kHeader, kHeaderCopy, kDataCopy, kSuffixCopy, kDone };

constexpr int kHeaderBytes = 20;

// A callback and the one that frees what it made.
struct ExtraPair {
    KVRL_ASN1_EXTRA_FN *fn;
    KVRL_ASN1_EXTRA_FN *free_fn;
};

struct asn1_filter_state {
    State state = State::kStart;
    unsigned char buf[kHeaderBytes] = {};  // the header of the current element
    int bufpos = 0;
    int buflen = 0;
    int copylen = 0;  // content bytes the current element still needs
    int asn1_class = V_ASN1_UNIVERSAL;
    int asn1_tag = V_ASN1_OCTET_STRING;
    ExtraPair prefix = {};
    ExtraPair suffix = {};
    unsigned char *ex_buf = nullptr;  // the extra bytes being written
    int ex_len = 0;
    int ex_pos = 0;
    void *ex_arg = nullptr;
};

asn1_filter_state *fstate(BIO *b) { return static_cast<asn1_filter_state *>(b->data); }

int asn1_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<asn1_filter_state>()); }

// Calls an extra-bytes callback (the application's, or the NDEF BIO's).
int run(KVRL_ASN1_EXTRA_FN *fn, BIO *b, asn1_filter_state *s) {
    return kvrl::call_app(fn, b, &s->ex_buf, &s->ex_len, static_cast<void *>(&s->ex_arg));
}

int asn1_free(BIO *b) {
    asn1_filter_state *s = b != nullptr ? fstate(b) : nullptr;
    if (s == nullptr) {
        return 0;
    }
    if (s->prefix.free_fn != nullptr) {
        run(s->prefix.free_fn, b, s);
    }
    if (s->suffix.free_fn != nullptr) {
        run(s->suffix.free_fn, b, s);
    }
    kvrl::destroy(s);
    kvrl::bio::detach(b);
    return 1;
}

// A write of next that took nothing ends the call with next's retry state.
int stopped(BIO *b, int r) {
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

// Writes the rest of the extra bytes; when all are out, frees them and
// moves on.  1 when there was nothing to write, else the last write's
// answer (0 or less: stopped, the position kept for a retry).
int asn1_bio_flush_ex(BIO *b, asn1_filter_state *s, KVRL_ASN1_EXTRA_FN *free_fn, State next) {
    if (s->ex_len <= 0) {
        return 1;
    }
    int r = 0;
    while (s->ex_pos < s->ex_len) {
        r = BIO_write(b->next, s->ex_buf + s->ex_pos, s->ex_len - s->ex_pos);
        if (r <= 0) {
            return stopped(b, r);
        }
        s->ex_pos += r;
    }
    if (free_fn != nullptr) {
        run(free_fn, b, s);
    }
    s->state = next;
    s->ex_pos = 0;
    return r;
}

// Runs the prefix callback: the extra bytes go out before the first
// element.  False when the callback fails.
bool start(BIO *b, asn1_filter_state *s) {
    if (s->prefix.fn != nullptr && run(s->prefix.fn, b, s) <= 0) {
        return false;
    }
    s->state = s->ex_len > 0 ? State::kPrefixCopy : State::kHeader;
    return true;
}

int asn1_write(BIO *b, const char *in, int inl) {
    asn1_filter_state *s = fstate(b);
    // An empty write has nothing to wrap: no element, not even the prefix.
    if (in == nullptr || inl <= 0 || s == nullptr || b->next == nullptr) {
        return 0;
    }
    int done = 0;  // content bytes of this call passed on
    auto halt = [&](int r) { return stopped(b, done > 0 ? done : r); };
    for (;;) {
        switch (s->state) {
        case State::kStart:
            if (!start(b, s)) {
                kvrl::bio::clear_retry(b);
                return -1;
            }
            break;
        case State::kPrefixCopy: {
            const int r = asn1_bio_flush_ex(b, s, s->prefix.free_fn, State::kHeader);
            if (r <= 0) {
                return halt(r);
            }
            break;
        }
        case State::kHeader: {
            const int total = ASN1_object_size(0, inl, s->asn1_tag);
            if (total < 0 || total - inl > kHeaderBytes) {
                kvrl::bio::clear_retry(b);
                return -1;
            }
            s->buflen = total - inl;
            unsigned char *p = s->buf;
            ASN1_put_object(&p, 0, inl, s->asn1_tag, s->asn1_class);
            s->bufpos = 0;
            s->copylen = inl;
            s->state = State::kHeaderCopy;
            break;
        }
        case State::kHeaderCopy: {
            const int r = BIO_write(b->next, s->buf + s->bufpos, s->buflen - s->bufpos);
            if (r <= 0) {
                return halt(r);
            }
            s->bufpos += r;
            if (s->bufpos == s->buflen) {
                s->bufpos = 0;
                s->state = State::kDataCopy;
            }
            break;
        }
        case State::kDataCopy: {
            const int r = BIO_write(b->next, in, inl < s->copylen ? inl : s->copylen);
            if (r <= 0) {
                return halt(r);
            }
            done += r;
            s->copylen -= r;
            in += r;
            inl -= r;
            if (s->copylen == 0) {
                s->state = State::kHeader;
            }
            if (inl == 0) {
                kvrl::bio::clear_retry(b);
                return done;
            }
            break;
        }
        case State::kSuffixCopy:
        case State::kDone:
        default:
            kvrl::bio::clear_retry(b);
            return 0;
        }
    }
}

int asn1_puts(BIO *b, const char *text) { return asn1_write(b, text, kvrl::bio::text_length(text)); }

int asn1_read(BIO *b, char *out, int outl) {
    if (b->next == nullptr) {
        return 0;
    }
    const int r = BIO_read(b->next, out, outl);
    return stopped(b, r);
}

int asn1_gets(BIO *b, char *buf, int size) {
    if (b->next == nullptr) {
        return 0;
    }
    const int r = BIO_gets(b->next, buf, size);
    return stopped(b, r);
}

long asn1_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

// The flush: the suffix after the last complete element, then next's own
// flush.  A filter that saw no write yet writes its prefix first, so that
// empty content still gives a whole encoding.
long asn1_flush(BIO *b, asn1_filter_state *s, long num, void *ptr) {
    if (s->state == State::kStart) {
        if (!start(b, s)) {
            kvrl::bio::clear_retry(b);
            return 0;
        }
    }
    if (s->state == State::kPrefixCopy) {
        const int r = asn1_bio_flush_ex(b, s, s->prefix.free_fn, State::kHeader);
        if (r <= 0) {
            return r;
        }
    }
    if (s->state == State::kHeader) {
        if (s->suffix.fn != nullptr && run(s->suffix.fn, b, s) <= 0) {
            kvrl::bio::clear_retry(b);
            return 0;
        }
        s->state = s->ex_len > 0 ? State::kSuffixCopy : State::kDone;
    }
    if (s->state == State::kSuffixCopy) {
        const int r = asn1_bio_flush_ex(b, s, s->suffix.free_fn, State::kDone);
        if (r <= 0) {
            return r;
        }
    }
    if (s->state != State::kDone) {
        kvrl::bio::clear_retry(b);  // an element is still incomplete
        return 0;
    }
    const long r = BIO_ctrl(b->next, BIO_C_FLUSH, num, ptr);
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

long asn1_ctrl(BIO *b, int cmd, long num, void *ptr) {
    asn1_filter_state *s = fstate(b);
    if (s == nullptr) {
        return 0;
    }
    auto *pair = static_cast<ExtraPair *>(ptr);
    const bool needs_record = cmd == BIO_C_ASN1_SET_PREFIX || cmd == BIO_C_ASN1_GET_PREFIX ||
                              cmd == BIO_C_ASN1_SET_SUFFIX || cmd == BIO_C_ASN1_GET_SUFFIX ||
                              cmd == BIO_C_ASN1_GET_EX_ARG;
    if (needs_record && ptr == nullptr) {
        return 0;
    }
    switch (cmd) {
    case BIO_C_ASN1_SET_PREFIX:
        s->prefix = *pair;
        return 1;
    case BIO_C_ASN1_GET_PREFIX:
        *pair = s->prefix;
        return 1;
    case BIO_C_ASN1_SET_SUFFIX:
        s->suffix = *pair;
        return 1;
    case BIO_C_ASN1_GET_SUFFIX:
        *pair = s->suffix;
        return 1;
    case BIO_C_ASN1_SET_EX_ARG:
        s->ex_arg = ptr;
        return 1;
    case BIO_C_ASN1_GET_EX_ARG:
        *static_cast<void **>(ptr) = s->ex_arg;
        return 1;
    case BIO_C_FLUSH:
        return b->next != nullptr ? asn1_flush(b, s, num, ptr) : 0;
    case BIO_C_EOF:
        return b->next != nullptr ? BIO_ctrl(b->next, cmd, num, ptr) : 1;
    case BIO_C_RUN_STATE_MACHINE: {
        if (b->next == nullptr) {
            return 0;
        }
        kvrl::bio::clear_retry(b);
        const long r = BIO_ctrl(b->next, cmd, num, ptr);
        BIO_copy_next_retry(b);
        return r;
    }
    default:
        return b->next != nullptr ? BIO_ctrl(b->next, cmd, num, ptr) : 0;
    }
}

constexpr BIO_METHOD kAsn1Filter = {
    .type = BIO_TYPE_ASN1,
    .name = "asn1",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = asn1_write,
    .bread_ex = bio_read_old_adapter,
    .bread = asn1_read,
    .bputs = asn1_puts,
    .bgets = asn1_gets,
    .ctrl = asn1_ctrl,
    .create = asn1_new,
    .destroy = asn1_free,
    .callback_ctrl = asn1_callback_ctrl,
};

// A control with a pair of callbacks.
int set_pair(BIO *b, int cmd, KVRL_ASN1_EXTRA_FN *fn, KVRL_ASN1_EXTRA_FN *free_fn) {
    ExtraPair pair = {fn, free_fn};
    return static_cast<int>(BIO_ctrl(b, cmd, 0, &pair));
}

int get_pair(BIO *b, int cmd, KVRL_ASN1_EXTRA_FN **pfn, KVRL_ASN1_EXTRA_FN **pfree) {
    ExtraPair pair = {};
    const int r = static_cast<int>(BIO_ctrl(b, cmd, 0, &pair));
    if (r > 0) {
        *pfn = pair.fn;
        *pfree = pair.free_fn;
    }
    return r;
}

// The controls whose record is a pair, and whether one given to b reaches
// an ASN.1 filter (the library's other BIOs pass the controls they do not
// know to the next).
bool is_pair_control(int cmd) {
    return cmd == BIO_C_ASN1_SET_PREFIX || cmd == BIO_C_ASN1_GET_PREFIX || cmd == BIO_C_ASN1_SET_SUFFIX ||
           cmd == BIO_C_ASN1_GET_SUFFIX;
}

bool reaches_filter(const BIO *b) {
    for (; b != nullptr; b = b->next) {
        if (b->method == &kAsn1Filter) {
            return true;
        }
    }
    return false;
}

using NdefHandouts = kvrl::handout::List<&kvrl::asn1::ndef_prefix, &kvrl::asn1::ndef_prefix_free,
                                         &kvrl::asn1::ndef_suffix, &kvrl::asn1::ndef_suffix_free>;

}  // namespace

namespace kvrl::asn1 {

long HandedCtrl::call(BIO *b, int cmd, long larg, void *parg) noexcept {
    if (parg == nullptr || !is_pair_control(cmd) || !reaches_filter(b)) {
        return BIO_ctrl(b, cmd, larg, parg);
    }
    auto *pair = static_cast<ExtraPair *>(parg);
    if (cmd == BIO_C_ASN1_SET_PREFIX || cmd == BIO_C_ASN1_SET_SUFFIX) {
        // The caller's record stays as it gave it.
        ExtraPair own = {NdefHandouts::in(pair->fn), NdefHandouts::in(pair->free_fn)};
        return BIO_ctrl(b, cmd, larg, &own);
    }
    const long r = BIO_ctrl(b, cmd, larg, parg);
    if (r > 0) {
        NdefHandouts::out_at(&pair->fn);
        NdefHandouts::out_at(&pair->free_fn);
    }
    return r;
}

void HandedCtrl::for_m68k(long r, BIO *b, int cmd, long, void *parg) noexcept {
    if (r > 0 && parg != nullptr && (cmd == BIO_C_ASN1_GET_PREFIX || cmd == BIO_C_ASN1_GET_SUFFIX) &&
        reaches_filter(b)) {
        auto *pair = static_cast<ExtraPair *>(parg);
        NdefHandouts::for_m68k_at(&pair->fn);
        NdefHandouts::for_m68k_at(&pair->free_fn);
    }
}

}  // namespace kvrl::asn1

extern "C" {

const BIO_METHOD *BIO_f_asn1(void) { return &kAsn1Filter; }

int BIO_asn1_set_prefix(BIO *b, KVRL_ASN1_EXTRA_FN *prefix, KVRL_ASN1_EXTRA_FN *prefix_free) {
    return set_pair(b, BIO_C_ASN1_SET_PREFIX, prefix, prefix_free);
}

int BIO_asn1_get_prefix(BIO *b, KVRL_ASN1_EXTRA_FN **pprefix, KVRL_ASN1_EXTRA_FN **pprefix_free) {
    return get_pair(b, BIO_C_ASN1_GET_PREFIX, pprefix, pprefix_free);
}

int BIO_asn1_set_suffix(BIO *b, KVRL_ASN1_EXTRA_FN *suffix, KVRL_ASN1_EXTRA_FN *suffix_free) {
    return set_pair(b, BIO_C_ASN1_SET_SUFFIX, suffix, suffix_free);
}

int BIO_asn1_get_suffix(BIO *b, KVRL_ASN1_EXTRA_FN **psuffix, KVRL_ASN1_EXTRA_FN **psuffix_free) {
    return get_pair(b, BIO_C_ASN1_GET_SUFFIX, psuffix, psuffix_free);
}

}  // extern "C"
