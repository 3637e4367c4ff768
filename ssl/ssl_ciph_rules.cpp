// The cipher-list rule language ("ALL:!COMPLEMENTOFDEFAULT:!eNULL"), the
// TLS 1.3 suite lists and the lists built from both.
#include "ssl_ciph.h"

#include "ssl_cert.h"
#include "ssl_local.h"

#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using namespace kvrl::ciph;

// The candidate list: one entry per usable TLS 1.0-1.2 suite, linked both
// ways between a head and a tail pointer.
struct CipherEntry {
    // Points at the method's own suite record. The entry borrows it and nothing here frees it.
    const SSL_CIPHER_SUITE *cipher;
    // 1 while the rules select the suite. An inactive entry stays linked because its position
    // decides where a later add picks it up relative to other matches.
    int active;
    CipherEntry *next;
    CipherEntry *prev;
};

// Takes an entry out of the chain, with the head or tail pointer standing in for a missing
// neighbour. The entry's memory belongs to the block allocated in ssl_compile_cipher_list, so
// nothing is freed here.
void unlink(CipherEntry *n, CipherEntry **head, CipherEntry **tail) {
    (n->prev != nullptr ? n->prev->next : *head) = n->next;
    (n->next != nullptr ? n->next->prev : *tail) = n->prev;
    // Cleared links mean a removed entry no longer leads into the list, so a walk must have read
    // its next pointer beforehand.
    n->next = n->prev = nullptr;
}
void to_tail(CipherEntry *n, CipherEntry **head, CipherEntry **tail) {
    if (*tail == n) {
        return;
    }
    // Unlinking first also handles a move from the head. The tail pointer read afterwards is still
    // valid, because the entry was not the tail.
    unlink(n, head, tail);
    n->prev = *tail;
    (*tail != nullptr ? (*tail)->next : *head) = n;
    *tail = n;
}
void to_head(CipherEntry *n, CipherEntry **head, CipherEntry **tail) {
    if (*head == n) {
        return;
    }
    unlink(n, head, tail);
    n->next = *head;
    (*head != nullptr ? (*head)->prev : *tail) = n;
    *head = n;
}

// Delete and kill differ in whether the suite can return. A deleted entry goes inactive but stays
// linked, so a later add finds it again. A killed entry leaves the list, so no later rule can
// reach it.
enum Action : int { kActionAdd = 1, kActionKill = 2, kActionDel = 3, kActionToEnd = 4, kActionBump = 5 };

// Selects the strength grades within strength_class. kClassNotDefault is tested separately because
// it narrows a rule independently of the grade.
constexpr uint32_t kClassLowBits = 0x1F;

// Whether an entry matches the rule: every non-zero part must hold; with
// strength bits of 0 or more only the strength counts.
bool matches(const SSL_CIPHER_SUITE *c, uint32_t id, uint32_t kx, uint32_t auth, uint32_t enc, uint32_t mac,
             int32_t version, uint32_t cls, int strength_bits) {
    // Strength 0 is a real value to match, which is why callers pass -1 to turn this mode off.
    if (strength_bits >= 0) {
        return c->strength_bits == strength_bits;
    }
    // The id and version must be equal, while the four masks need just one shared bit. A rule with
    // enc 0x3000 therefore accepts a suite whose enc_bits is 0x1000 or 0x2000. A rule of all zeros
    // matches any suite.
    if ((id != 0 && c->id != id) || (kx != 0 && (c->kx_bits & kx) == 0) || (auth != 0 && (c->auth_bits & auth) == 0) ||
        (enc != 0 && (c->enc_bits & enc) == 0) || (mac != 0 && (c->mac_bits & mac) == 0) ||
        (version != 0 && c->min_tls_version != version)) {
        return false;
    }
    if ((cls & kClassLowBits) != 0 && (c->strength_class & cls & kClassLowBits) == 0) {
        return false;
    }
    return (cls & kClassNotDefault) == 0 || (c->strength_class & kClassNotDefault) != 0;
}

// One action over the entries present when it starts: add, kill and
// move-to-end walk forwards (moving to the tail), delete and bump walk
// backwards (moving to the head), so each keeps the relative order of the
// entries it moves and visits none twice.
void ssl_cipher_rule_apply(uint32_t cipher_id, uint32_t kx, uint32_t auth, uint32_t enc, uint32_t mac, int32_t min_tls,
                           uint32_t strength_class, int rule, int strength_bits, CipherEntry **head,
                           CipherEntry **tail) {
    const bool backwards = rule == kActionDel || rule == kActionBump;
    // The end point is fixed before anything moves. Entries moved past it during the walk are not
    // met again, and the loop stops once this one has been handled.
    CipherEntry *last = backwards ? *head : *tail;
    CipherEntry *next = backwards ? *tail : *head;
    if (next == nullptr) {
        return;
    }
    CipherEntry *curr;
    do {
        curr = next;
        // Must be read before the switch, since moving or unlinking curr rewrites its links.
        next = backwards ? curr->prev : curr->next;
        if (!matches(curr->cipher, cipher_id, kx, auth, enc, mac, min_tls, strength_class, strength_bits)) {
            continue;
        }
        switch (rule) {
        case kActionAdd:
            // An already active entry keeps its place, so adding a suite twice neither duplicates
            // nor reorders it.
            if (curr->active == 0) {
                to_tail(curr, head, tail);
                curr->active = 1;
            }
            break;
        case kActionToEnd:
            if (curr->active != 0) {
                to_tail(curr, head, tail);
            }
            break;
        case kActionDel:
            // Walking backwards and pushing to the head preserves order. Deleting everything from
            // A B C moves C, then B, then A, and leaves A B C again, now inactive and ready to be
            // re-added in that order.
            if (curr->active != 0) {
                to_head(curr, head, tail);
                curr->active = 0;
            }
            break;
        case kActionKill:
            unlink(curr, head, tail);
            break;
        case kActionBump:
            if (curr->active != 0) {
                to_head(curr, head, tail);
            }
            break;
        default:
            break;
        }
    } while (curr != last);
}

// Orders the active entries by strength, highest first, keeping the order
// among equal strengths.  false when the counts cannot be allocated.
bool strength_sort(CipherEntry **head, CipherEntry **tail) {
    // Starting at 0 guarantees at least one counter, even when no entry is active.
    int max_bits = 0;
    for (CipherEntry *n = *head; n != nullptr; n = n->next) {
        if (n->active != 0 && n->cipher->strength_bits > max_bits) {
            max_bits = n->cipher->strength_bits;
        }
    }
    auto *counts = static_cast<int *>(KVRL_ZALLOC(sizeof(int) * (size_t(max_bits) + 1)));
    if (counts == nullptr) {
        return false;
    }
    for (CipherEntry *n = *head; n != nullptr; n = n->next) {
        if (n->active != 0 && n->cipher->strength_bits >= 0) {
            ++counts[n->cipher->strength_bits];
        }
    }
    // Each pass moves one strength to the tail, so the weakest group is moved last and ends up
    // last. With strengths 128a, 256, 128b, pass 256 gives 128a 128b 256, and pass 128 gives 256
    // 128a 128b. The count merely skips strengths that nobody has.
    for (int i = max_bits; i >= 0; --i) {
        if (counts[i] > 0) {
            ssl_cipher_rule_apply(0, 0, 0, 0, 0, 0, 0, kActionToEnd, i, head, tail);
        }
    }
    KVRL_FREE(counts);
    return true;
}

// Builds a keyword in the same record type as a real suite, so find_word and narrow can treat both
// alike. A zero argument places no limit on that property. The valid field stays 0, which tells
// narrow not to take an id from the record.
constexpr SSL_CIPHER_SUITE alias(const char *name, uint32_t kx, uint32_t auth, uint32_t enc, uint32_t mac,
                                 int32_t version, uint32_t cls) {
    return SSL_CIPHER_SUITE{0, name, nullptr, 0, kx, auth, enc, mac, version, 0, 0, 0, cls, 0, 0, 0};
}

// The rule keywords, in search order.
constexpr SSL_CIPHER_SUITE kAliases[] = {
    alias("ALL", 0, 0, 0xFFFFFFDF, 0, 0, 0),
    alias("COMPLEMENTOFALL", 0, 0, 0x20, 0, 0, 0),
    alias("COMPLEMENTOFDEFAULT", 0, 0, 0, 0, 0, 0x20),
    alias("kRSA", 0x1, 0, 0, 0, 0, 0),
    alias("kEDH", 0x2, 0, 0, 0, 0, 0),
    alias("kDHE", 0x2, 0, 0, 0, 0, 0),
    alias("DH", 0x2, 0, 0, 0, 0, 0),
    alias("kEECDH", 0x4, 0, 0, 0, 0, 0),
    alias("kECDHE", 0x4, 0, 0, 0, 0, 0),
    alias("ECDH", 0x4, 0, 0, 0, 0, 0),
    alias("kPSK", 0x8, 0, 0, 0, 0, 0),
    alias("kRSAPSK", 0x40, 0, 0, 0, 0, 0),
    alias("kECDHEPSK", 0x80, 0, 0, 0, 0, 0),
    alias("kDHEPSK", 0x100, 0, 0, 0, 0, 0),
    alias("kSRP", 0x20, 0, 0, 0, 0, 0),
    alias("kGOST", 0x10, 0, 0, 0, 0, 0),
    alias("kGOST18", 0x200, 0, 0, 0, 0, 0),
    alias("aRSA", 0, 0x1, 0, 0, 0, 0),
    alias("aDSS", 0, 0x2, 0, 0, 0, 0),
    alias("DSS", 0, 0x2, 0, 0, 0, 0),
    alias("aNULL", 0, 0x4, 0, 0, 0, 0),
    alias("aECDSA", 0, 0x8, 0, 0, 0, 0),
    alias("ECDSA", 0, 0x8, 0, 0, 0, 0),
    alias("aPSK", 0, 0x10, 0, 0, 0, 0),
    alias("aGOST01", 0, 0x20, 0, 0, 0, 0),
    alias("aGOST12", 0, 0x80, 0, 0, 0, 0),
    alias("aGOST", 0, 0xA0, 0, 0, 0, 0),
    alias("aSRP", 0, 0x40, 0, 0, 0, 0),
    alias("EDH", 0x2, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("DHE", 0x2, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("EECDH", 0x4, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("ECDHE", 0x4, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("NULL", 0, 0, 0x20, 0, 0, 0),
    alias("RSA", 0x1, 0x1, 0, 0, 0, 0),
    alias("ADH", 0x2, 0x4, 0, 0, 0, 0),
    alias("AECDH", 0x4, 0x4, 0, 0, 0, 0),
    alias("PSK", 0x1C8, 0, 0, 0, 0, 0),
    alias("SRP", 0x20, 0, 0, 0, 0, 0),
    alias("3DES", 0, 0, 0x2, 0, 0, 0),
    alias("RC4", 0, 0, 0x4, 0, 0, 0),
    alias("RC2", 0, 0, 0x8, 0, 0, 0),
    alias("IDEA", 0, 0, 0x10, 0, 0, 0),
    alias("SEED", 0, 0, 0x800, 0, 0, 0),
    alias("eNULL", 0, 0, 0x20, 0, 0, 0),
    alias("GOST89", 0, 0, 0xC40400, 0, 0, 0),
    alias("AES128", 0, 0, 0x15040, 0, 0, 0),
    alias("AES256", 0, 0, 0x2A080, 0, 0, 0),
    alias("AES", 0, 0, 0x3F0C0, 0, 0, 0),
    alias("AESGCM", 0, 0, 0x3000, 0, 0, 0),
    alias("AESCCM", 0, 0, 0x3C000, 0, 0, 0),
    alias("AESCCM8", 0, 0, 0x30000, 0, 0, 0),
    alias("CAMELLIA128", 0, 0, 0x100, 0, 0, 0),
    alias("CAMELLIA256", 0, 0, 0x200, 0, 0, 0),
    alias("CAMELLIA", 0, 0, 0x300, 0, 0, 0),
    alias("CHACHA20", 0, 0, 0x80000, 0, 0, 0),
    alias("GOST2012-GOST8912-GOST8912", 0, 0, 0x40000, 0, 0, 0),
    alias("ARIA", 0, 0, 0x300000, 0, 0, 0),
    alias("ARIAGCM", 0, 0, 0x300000, 0, 0, 0),
    alias("ARIA128", 0, 0, 0x100000, 0, 0, 0),
    alias("ARIA256", 0, 0, 0x200000, 0, 0, 0),
    alias("CBC", 0, 0, 0xBDB, 0, 0, 0),
    alias("MD5", 0, 0, 0, 0x1, 0, 0),
    alias("SHA1", 0, 0, 0, 0x2, 0, 0),
    alias("SHA", 0, 0, 0, 0x2, 0, 0),
    alias("GOST94", 0, 0, 0, 0x4, 0, 0),
    alias("GOST89MAC", 0, 0, 0, 0x108, 0, 0),
    alias("SHA256", 0, 0, 0, 0x10, 0, 0),
    alias("SHA384", 0, 0, 0, 0x20, 0, 0),
    alias("GOST12", 0, 0, 0, 0x80, 0, 0),
    alias("TLSv1", 0, 0, 0, 0, 0x301, 0),
    alias("TLSv1.0", 0, 0, 0, 0, 0x301, 0),
    alias("TLSv1.2", 0, 0, 0, 0, 0x303, 0),
    alias("LOW", 0, 0, 0, 0, 0, 0x2),
    alias("MEDIUM", 0, 0, 0, 0, 0, 0x4),
    alias("HIGH", 0, 0, 0, 0, 0, 0x8),
    alias("EDH-DSS-DES-CBC3-SHA", 0x2, 0x2, 0x2, 0x2, 0, 0x8),
    alias("EDH-RSA-DES-CBC3-SHA", 0x2, 0x1, 0x2, 0x2, 0, 0x8),
};
// Some masks are unions or complements of others and must change together. AES, 0x3F0C0, is
// AES128's 0x15040 joined with AES256's 0x2A080. PSK, 0x1C8, joins the bits of kPSK, kRSAPSK,
// kECDHEPSK and kDHEPSK. ALL is every encryption bit except the 0x20 that eNULL selects, and ECDHE
// accepts every authentication bit except aNULL's 0x4.
constexpr size_t kAliasCount = sizeof kAliases / sizeof kAliases[0];
// Adding or removing a keyword has to be matched by a change to this number, or the build stops.
static_assert(kAliasCount == 77);

constexpr const char kDefaultRules[] = "ALL:!COMPLEMENTOFDEFAULT:!eNULL";
constexpr const char kDefaultTls13[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// The '=' belongs to a word so that "SECLEVEL=2" is read as one piece. The '+' does not, because
// it joins words.
bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '=' || c == '_';
}
bool separator(char c) { return c == ':' || c == ' ' || c == ';' || c == ','; }

// The length test comes first because the word is a slice of the rule string without a terminator.
// It also prevents a prefix such as "AES" from matching "AES128". Keywords have no standard name,
// hence the null test.
bool equal_nocase(const char *word, size_t len, const char *name) {
    return name != nullptr && std::strlen(name) == len && KOVREL_str_compare_nocase_n(word, name, len) == 0;
}

// Walks up to the null entry that ends the match list. The first hit wins, so a suite name is
// preferred to a keyword with the same spelling.
const SSL_CIPHER_SUITE *find_word(const SSL_CIPHER_SUITE *const *match, const char *word, size_t len) {
    for (; *match != nullptr; ++match) {
        if (equal_nocase(word, len, (*match)->name) || equal_nocase(word, len, (*match)->standard_name)) {
            return *match;
        }
    }
    return nullptr;
}

// The selection a rule builds from its joined words.
struct Rule {
    uint32_t id = 0;
    uint32_t kx = 0;
    uint32_t auth = 0;
    uint32_t enc = 0;
    uint32_t mac = 0;
    int32_t version = 0;
    uint32_t cls = 0;
};

// Narrows the rule by one joined word's record; false discards the rule.
bool narrow(Rule &r, const SSL_CIPHER_SUITE *rec) {
    // A zero mask in the record leaves the rule alone, the first non-zero one is copied, and later
    // ones are intersected. For "ECDHE+aRSA", authentication goes from 0xFFFFFFFB to 0x1. For
    // "kRSA+kECDHE", 0x1 and 0x4 share nothing, so the rule is discarded. Without that, the
    // resulting 0 would read as "no limit" and match far too much.
    const auto mask = [](uint32_t &rule, uint32_t m) {
        if (m == 0) {
            return true;
        }
        rule = rule == 0 ? m : rule & m;
        return rule != 0;
    };
    if (!mask(r.kx, rec->kx_bits) || !mask(r.auth, rec->auth_bits) || !mask(r.enc, rec->enc_bits) ||
        !mask(r.mac, rec->mac_bits)) {
        return false;
    }
    // Grades are intersected just like the masks, so "HIGH+MEDIUM" (0x8 and 0x4) is discarded. The
    // not-default bit is carried over by hand because the intersection would drop it.
    if ((rec->strength_class & kClassLowBits) != 0) {
        if ((r.cls & kClassLowBits) != 0) {
            const uint32_t low = r.cls & rec->strength_class & kClassLowBits;
            if (low == 0) {
                return false;
            }
            r.cls = low | (r.cls & kClassNotDefault);
        } else {
            r.cls = rec->strength_class & kClassLowBits;
        }
    }
    r.cls |= rec->strength_class & kClassNotDefault;
    // A real suite is pinned by its id, so its version adds nothing. For a keyword, the version
    // must agree with any earlier one, and "TLSv1+TLSv1.2" (0x301 against 0x303) is discarded.
    if (rec->valid != 0) {
        r.id = rec->id;
    } else if (rec->min_tls_version != 0) {
        if (r.version != 0 && r.version != rec->min_tls_version) {
            return false;
        }
        r.version = rec->min_tls_version;
    }
    return true;
}

// Applies the rules of a string; 0 after an error (a malformed word stops
// at once; an unknown special command fails the result after the rest).
int ssl_cipher_process_rulestr(const char *rule_str, CipherEntry **head, CipherEntry **tail,
                               const SSL_CIPHER_SUITE **match, SSL_CERT *cert) {
    const char *p = rule_str;
    int ok = 1;
    while (*p != '\0') {
        int action = kActionAdd;
        bool special = false;
        switch (*p) {
        case '-':
            action = kActionDel;
            ++p;
            break;
        case '+':
            action = kActionToEnd;
            ++p;
            break;
        case '!':
            action = kActionKill;
            ++p;
            break;
        case '@':
            special = true;
            ++p;
            break;
        default:
            // Separators are skipped one at a time, so leading, trailing and repeated ones are
            // harmless. The continue goes on with the outer while loop.
            if (separator(*p)) {
                ++p;
                continue;
            }
            break;
        }
        Rule r;
        bool keep = true;
        const char *word = p;
        size_t len = 0;
        for (;;) {
            word = p;
            while (word_char(*p)) {
                ++p;
            }
            len = size_t(p - word);
            // Reached by a lone "!", by a '+' with no word after it as in "kRSA+", and by a
            // character outside the word set.
            if (len == 0) {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_COMMAND);
                return 0;
            }
            if (special) {
                break;
            }
            const bool joined = *p == '+';
            if (joined) {
                ++p;
            }
            const SSL_CIPHER_SUITE *rec = find_word(match, word, len);
            // An unknown word drops its whole rule without an error. Lists may thus name suites or
            // algorithms that this context does not offer.
            if (rec == nullptr || !narrow(r, rec)) {
                keep = false;
                break;
            }
            if (!joined) {
                break;
            }
        }
        if (special) {
            if (len == 8 && KOVREL_str_compare_nocase_n(word, "STRENGTH", 8) == 0) {
                if (!strength_sort(head, tail)) {
                    return 0;
                }
            } else if (len == 10 && std::strncmp(word, "SECLEVEL=", 9) == 0 && word[9] >= '0' && word[9] <= '5') {
                // The length of 10 allows exactly one digit after the nine characters of
                // "SECLEVEL=", giving levels 0 to 5. Unlike STRENGTH, this command is
                // case-sensitive. Without a cert it is accepted and has no effect.
                if (cert != nullptr) {
                    cert->security_level = word[9] - '0';
                }
            } else {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_COMMAND);
                ok = 0;
            }
            keep = false;  // the rest up to the separator is ignored
        } else if (keep) {
            // The -1 makes the selection count instead of the strength. Parsing resumes right
            // after the last word without needing a separator, so "ALL!eNULL" works as two rules.
            ssl_cipher_rule_apply(r.id, r.kx, r.auth, r.enc, r.mac, r.version, r.cls, action, -1, head, tail);
            continue;
        }
        // A dropped rule can stop in the middle of its joined words. Skipping to the separator
        // keeps the remainder from being read as a rule of its own.
        while (*p != '\0' && !separator(*p)) {
            ++p;
        }
    }
    return ok;
}

// The handshake digest's MAC bit of a TLS 1.3 suite is disabled, or its cipher.
bool tls13_unusable(const SSL_CIPHER_SUITE *c, const SSL_CTX *ctx) {
    if ((c->enc_bits & ctx->disabled_enc_bits) != 0) {
        return true;
    }
    // The low byte of digest_and_flags indexes the digest table. An index beyond the table counts
    // as not disabled.
    const size_t idx = c->digest_and_flags & 0xFF;
    return idx < kDigestTableSize && (kDigestTable[idx].mac_bit & ctx->disabled_mac_bits) != 0;
}

int suite_id_order(const void *a, const void *b) {
    return ssl_cipher_ref_compare_ids(static_cast<const SSL_CIPHER_SUITE *const *>(a),
                                      static_cast<const SSL_CIPHER_SUITE *const *>(b));
}

bool append(KOVREL_SK *sk, const SSL_CIPHER_SUITE *c) { return KOVREL_sk_append(sk, c) > 0; }

using OwnedList = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

bool is_tls13_suite(const SSL_CIPHER_SUITE *c, bool dtls) {
    return dtls ? c->min_dtls_version == kDTLS1_3 : c->min_tls_version == kTLS1_3;
}

}  // namespace

KOVREL_SK *ssl_suite_list_create(bool by_id) {
    return by_id ? KOVREL_sk_create_with_cmp(suite_id_order) : KOVREL_sk_create();
}

// Replaces *by_id with a copy of the list sorted by suite id, leaving the preference order of the
// list itself untouched. The old value is released only once the copy exists, so a failure changes
// nothing.
int ssl_rebuild_sorted_suite_list(KOVREL_SK **by_id, const KOVREL_SK *list) {
    OwnedList copy(KOVREL_sk_copy(list));
    if (copy == nullptr) {
        return 0;
    }
    (void)KOVREL_sk_set_comparator(copy.get(), suite_id_order);
    KOVREL_sk_order(copy.get());
    KOVREL_sk_release(*by_id);
    *by_id = copy.release();
    return 1;
}

KOVREL_SK *ssl_compile_cipher_list(const SSL_CTX *ctx, KOVREL_SK *tls13, KOVREL_SK **cipher_list, KOVREL_SK **by_id,
                                   const char *rules, SSL_CERT *cert) {
    if (ctx == nullptr || rules == nullptr || cipher_list == nullptr || by_id == nullptr) {
        return nullptr;
    }
    const SSL_PROTOCOL_METHOD *method = ctx->method;
    // Suite B (RFC 6460): a leading keyword fixes the whole list.
    uint32_t flags = cert != nullptr ? cert->cert_flags : 0;
    // Tells "SUITEB128C2" from "SUITEB128": both set the same flags, but the former allows just
    // the AES-256 suite.
    bool second_combination = false;
    struct SuiteB {
        const char *word;
        size_t len;
        uint32_t clear, set;
        bool c2;
    };
    static constexpr SuiteB kSuiteB[] = {
        {"SUITEB128ONLY", 13, kCertSuiteB128, kCertSuiteB128Los, false},
        {"SUITEB128C2", 11, 0, kCertSuiteB128, true},
        {"SUITEB128", 9, 0, kCertSuiteB128, false},
        {"SUITEB192", 9, kCertSuiteB128Los, kCertSuiteB192Los, false},
    };
    // Words are compared as prefixes and the first hit wins, so the longer SUITEB128 forms must
    // stay ahead of plain "SUITEB128" in the table.
    for (const SuiteB &b : kSuiteB) {
        if (KOVREL_str_compare_nocase_n(rules, b.word, b.len) == 0) {
            flags = (flags & ~b.clear) | b.set;
            second_combination = b.c2;
            if (cert != nullptr) {
                cert->cert_flags = flags;
            }
            break;
        }
    }
    // Flags already held by the cert count too. Suite B then applies even when the rules carry no
    // keyword, and the caller's rule text is replaced below.
    const uint32_t suiteb = flags & kCertSuiteB128;
    if (suiteb != 0) {
        if ((method->enc->version_flags & kvrl::ssl::enc_flag_tls12_suites) == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_AT_LEAST_TLS_1_2_NEEDED_IN_SUITEB_MODE);
            return nullptr;
        }
        if (suiteb == kCertSuiteB192Los || second_combination) {
            rules = "ECDHE-ECDSA-AES256-GCM-SHA384";
        } else if (suiteb == kCertSuiteB128) {
            rules = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
        } else {
            rules = "ECDHE-ECDSA-AES128-GCM-SHA256";
        }
    }

    // The candidates, highest id first, all inactive.
    const int count = method->cipher_count();
    // Zeroed memory makes each entry start inactive and unlinked. The extra element keeps the size
    // above zero for a method without suites.
    kvrl::OwnedBlock<CipherEntry> entries(
        static_cast<CipherEntry *>(KVRL_ZALLOC(sizeof(CipherEntry) * (size_t(count) + 1))));
    if (entries == nullptr) {
        return nullptr;
    }
    CipherEntry *head = nullptr;
    CipherEntry *tail = nullptr;
    size_t kept = 0;
    const bool dtls = kvrl::ssl::is_dtls(method);
    for (int i = 0; i < count; ++i) {
        const SSL_CIPHER_SUITE *c = method->cipher_by_index(unsigned(i));
        // A version of 0 means the suite has no use in this protocol family, so DTLS and TLS each
        // test their own field.
        if (c == nullptr || c->valid == 0 || (c->kx_bits & ctx->disabled_kx_bits) != 0 ||
            (c->auth_bits & ctx->disabled_auth_bits) != 0 || (c->enc_bits & ctx->disabled_enc_bits) != 0 ||
            (c->mac_bits & ctx->disabled_mac_bits) != 0 || (dtls ? c->min_dtls_version : c->min_tls_version) == 0) {
            continue;
        }
        CipherEntry *n = &entries.get()[kept++];
        n->cipher = c;
        n->prev = tail;
        (tail != nullptr ? tail->next : head) = n;
        tail = n;
    }

    // The default order: forward secrecy and AEAD first, then by strength.
    struct Step {
        int action;  // 0: the strength sort
        Rule r;
    };
    // Adding ECDHE and deleting it again activates nothing. It just moves those suites to the
    // front, ECDSA first, so the following adds take them in that order. The final bumps each move
    // their matches to the head, so a later bump outranks an earlier one and ephemeral key
    // exchange with AEAD ends up first. The last delete deactivates everything but keeps the
    // order.
    const Step kDefaultOrder[] = {
        {kActionAdd, {.kx = kKxECDHE, .auth = kAuthECDSA}},
        {kActionAdd, {.kx = kKxECDHE}},
        {kActionDel, {.kx = kKxECDHE}},
        {kActionAdd, {.enc = kEncAESGCM}},
        {kActionAdd, {.enc = kEncChaCha20Poly1305}},
        {kActionAdd, {.enc = kEncAESCCMAll | kEncAESCBC}},
        {kActionAdd, {}},
        {kActionToEnd, {.mac = kMacMD5}},
        {kActionToEnd, {.auth = kAuthNULL}},
        {kActionToEnd, {.kx = kKxRSA}},
        {kActionToEnd, {.kx = kKxPSK}},
        {kActionToEnd, {.enc = kEncRC4}},
        {0, {}},
        {kActionBump, {.version = kTLS1_2}},
        {kActionBump, {.mac = kMacAEAD}},
        {kActionBump, {.kx = kKxDHE | kKxECDHE}},
        {kActionBump, {.kx = kKxDHE | kKxECDHE, .mac = kMacAEAD}},
        {kActionDel, {}},
    };
    // Rules from the caller start from this order, because an add appends its matches in the order
    // in which the list holds them.
    for (const Step &st : kDefaultOrder) {
        if (st.action == 0) {
            if (!strength_sort(&head, &tail)) {
                return nullptr;
            }
        } else {
            const Rule &r = st.r;
            ssl_cipher_rule_apply(r.id, r.kx, r.auth, r.enc, r.mac, r.version, r.cls, st.action, -1, &head, &tail);
        }
    }

    // The match list: the candidates, then the aliases the context can serve.
    kvrl::OwnedBlock<const SSL_CIPHER_SUITE *> match(static_cast<const SSL_CIPHER_SUITE **>(
        KVRL_ZALLOC(sizeof(const SSL_CIPHER_SUITE *) * (size_t(count) + kAliasCount + 1))));
    if (match == nullptr) {
        return nullptr;
    }
    size_t m = 0;
    // Taken before any caller rule runs. The list points at suites, not entries, so the name of a
    // suite killed later is still recognised and simply finds nothing to act on.
    for (CipherEntry *n = head; n != nullptr; n = n->next) {
        match.get()[m++] = n->cipher;
    }
    // A keyword survives while at least one of its bits is enabled. Mask 0x3000 with 0x1000
    // disabled still leaves 0x2000, but with 0x3000 disabled the keyword is left out, and rules
    // using it are then skipped as unknown.
    const auto usable = [](uint32_t mask, uint32_t disabled) { return mask == 0 || (mask & ~disabled) != 0; };
    for (const SSL_CIPHER_SUITE &a : kAliases) {
        if (usable(a.kx_bits, ctx->disabled_kx_bits) && usable(a.auth_bits, ctx->disabled_auth_bits) &&
            usable(a.enc_bits, ctx->disabled_enc_bits) && usable(a.mac_bits, ctx->disabled_mac_bits)) {
            match.get()[m++] = &a;
        }
    }

    int ok;
    // "DEFAULT" works at the start of the string alone, as it is not in the keyword table. For
    // "DEFAULT:!kRSA" the built-in rules run first, then "!kRSA" is applied to their result.
    if (KOVREL_str_compare_nocase_n(rules, "DEFAULT", 7) == 0) {
        ok = ssl_cipher_process_rulestr(kDefaultRules, &head, &tail, match.get(), cert);
        rules += 7;
        if (*rules == ':') {
            ++rules;
        }
        if (ok && *rules != '\0') {
            ok = ssl_cipher_process_rulestr(rules, &head, &tail, match.get(), cert);
        }
    } else {
        ok = ssl_cipher_process_rulestr(rules, &head, &tail, match.get(), cert);
    }
    if (!ok) {
        return nullptr;
    }

    // The TLS 1.3 suites first, then the active candidates.
    OwnedList result(ssl_suite_list_create(false));
    if (result == nullptr) {
        return nullptr;
    }
    if (tls13 != nullptr) {
        // Unusable suites are removed from the caller's own list as well. The index advances only
        // when a suite is kept, because a removal shifts the next one into the same slot.
        for (int i = 0; i < KOVREL_sk_count(tls13);) {
            const SSL_CIPHER_SUITE *c = ssl_suite_at(tls13, i);
            if (tls13_unusable(c, ctx)) {
                (void)KOVREL_sk_remove_at(tls13, i);
                continue;
            }
            if (!append(result.get(), c)) {
                return nullptr;
            }
            ++i;
        }
    }
    for (CipherEntry *n = head; n != nullptr; n = n->next) {
        if (n->active != 0 && !append(result.get(), n->cipher)) {
            return nullptr;
        }
    }
    // This is the last step that can fail. Both output lists are therefore replaced together or,
    // on any earlier return, not at all.
    if (!ssl_rebuild_sorted_suite_list(by_id, result.get())) {
        return nullptr;
    }
    // The returned pointer is the same list that *cipher_list now owns, so the caller must not
    // release it separately.
    KOVREL_sk_release(*cipher_list);
    *cipher_list = result.release();
    return *cipher_list;
}

int ssl_count_pre_tls13_ciphers(const KOVREL_SK *list, int dtls) {
    int n = 0;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
        if (dtls == 0) {
            n += c->min_tls_version > 0 && c->min_tls_version < kTLS1_3;
            continue;
        }
        // DTLS version numbers fall as the protocol gets newer: DTLS 1.2 is 0xFEFD and DTLS 1.3 is
        // 0xFEFC. "Older than 1.3" is therefore a greater-than test.
        int v = c->min_dtls_version;
        if (v <= 0 || v == kDTLS1_3) {
            continue;
        }
        // This special version does not follow the falling order, so it is mapped to 0xFF00, which
        // compares as older than DTLS 1.3.
        if (v == kDTLSBad) {
            v = 0xFF00;
        }
        n += v > kDTLS1_3;
    }
    return n;
}

int ssl_set_cipher_list_checked(const SSL_CTX *ctx, int dtls, KOVREL_SK *tls13, KOVREL_SK **cipher_list,
                                KOVREL_SK **by_id, const char *rules, SSL_CERT *cert) {
    if (cipher_list == nullptr || by_id == nullptr) {
        return 0;
    }
    // The compiled lists are installed as they are; a list without a suite
    // below TLS 1.3 is still reported, since a peer that cannot speak 1.3
    // finds nothing in it.
    if (ssl_compile_cipher_list(ctx, tls13, cipher_list, by_id, rules, cert) == nullptr) {
        return 0;
    }
    // A method that offers no suites of its own is exempt, since its list cannot hold an older
    // one.
    if (ctx->method->cipher_count() > 0 && ssl_count_pre_tls13_ciphers(*cipher_list, dtls) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
        return 0;
    }
    return 1;
}

namespace {

// One element of a TLS 1.3 suite-list text: a known standard name not yet
// in the list is appended; anything else is skipped.  0 stops the split.
int ciphersuite_cb(const char *elem, int len, void *arg) {
    auto *list = static_cast<KOVREL_SK *>(arg);
    // The limit of 80 leaves room for the terminator in name. Returning 1 skips the element and
    // lets the split continue.
    if (elem == nullptr || len <= 0 || len >= 80) {
        return 1;
    }
    char name[80];
    std::memcpy(name, elem, size_t(len));
    name[len] = '\0';
    const SSL_CIPHER_SUITE *c = ssl3_tls13_cipher_by_standard_name(name);
    if (c == nullptr) {
        return 1;
    }
    // The first mention of a suite fixes its position, and repeats are ignored.
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        if (ssl_suite_at(list, i)->id == c->id) {
            return 1;
        }
    }
    if (!append(list, c)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace

// Parses into a fresh list and swaps it in at the end, so a failure leaves *tls13 as it was. Empty
// text is valid and installs an empty list, whereas text that names no known suite is an error.
int set_ciphersuites(KOVREL_SK **tls13, const char *text) {
    if (tls13 == nullptr || text == nullptr) {
        return 0;
    }
    OwnedList list(ssl_suite_list_create(false));
    if (list == nullptr) {
        return 0;
    }
    if (*text != '\0' &&
        (CONF_parse_list(text, ':', 1, ciphersuite_cb, list.get()) <= 0 || KOVREL_sk_count(list.get()) == 0)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
        return 0;
    }
    KOVREL_sk_release(*tls13);
    *tls13 = list.release();
    return 1;
}

// Exchanges the TLS 1.3 part of an already compiled list without running the rules again. It works
// on a copy, so both caller lists stay unchanged if a step fails.
int ssl_merge_tls13_suites(const SSL_CTX *ctx, KOVREL_SK **cipher_list, KOVREL_SK **by_id, const KOVREL_SK *tls13) {
    OwnedList copy(KOVREL_sk_copy(*cipher_list));
    if (copy == nullptr) {
        return 0;
    }
    const bool dtls = kvrl::ssl::is_dtls(ctx->method);
    // Relies on the TLS 1.3 suites standing together at the front, as ssl_compile_cipher_list puts
    // them. The loop stops at the first older suite.
    while (KOVREL_sk_count(copy.get()) > 0 && is_tls13_suite(ssl_suite_at(copy.get(), 0), dtls)) {
        (void)KOVREL_sk_take_first(copy.get());
    }
    // Prepending reverses order, so the walk runs backwards: for A B C it prepends C, B, then A,
    // giving A B C. Unusable suites are skipped here but stay in tls13, which is const.
    for (int i = KOVREL_sk_count(tls13) - 1; i >= 0; --i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(tls13, i);
        if (tls13_unusable(c, ctx)) {
            continue;
        }
        if (KOVREL_sk_prepend(copy.get(), c) <= 0) {
            return 0;
        }
    }
    if (!ssl_rebuild_sorted_suite_list(by_id, copy.get())) {
        return 0;
    }
    KOVREL_sk_release(*cipher_list);
    *cipher_list = copy.release();
    return 1;
}

extern "C" {

// Both functions return static strings, which the caller must not free.
const char *SSL_default_cipher_rules(void) { return kDefaultRules; }
const char *SSL_default_tls13_suites(void) { return kDefaultTls13; }

}  // extern "C"
