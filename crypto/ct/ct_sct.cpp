// The SCT record: creation, the setters with their status rules, the
// getters, the validation-status texts and the completeness rules the
// encoder and the verifier share.
#include "internal/sct.h"

#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/stack.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// The two signature algorithms of RFC 6962 logs, as TLS code points
// (RFC 5246 section 7.4.1.4.1): SHA-256 with RSA or with ECDSA.
constexpr unsigned char kHashSha256 = 4;
// Links a TLS signature code point to its NID. SCT_set_signature_nid searches by nid and
// SCT_get_signature_nid by sig_alg, so both values must be unique among the rows. The hash is not
// in the row: both directions assume kHashSha256.
struct SigRow {
    unsigned char sig_alg;
    int nid;
};
constexpr SigRow kSignatures[] = {
    {1, NID_RSA_SHA256},
    {3, NID_ecdsa_with_SHA256},
};

// Indexed by the numeric validation status, so the order must follow sct_validation_status_t. A
// status past the end reads as "unknown status".
constexpr const char *kStatusTexts[] = {
    "not set", "unknown log", "valid", "invalid", "unverified", "unknown version",
};

// Replaces *field by a copy of len bytes (nothing for none).  The copy is
// made before the old buffer goes: the bytes may be the field's own, as
// handed out by the get0 accessors.  A failed copy still leaves the field
// empty.
bool copy_into(unsigned char **field, size_t *field_len, const unsigned char *p, size_t len) {
    unsigned char *copy = nullptr;
    // A null pointer or zero length is a valid request to clear the field; only a failed
    // allocation makes this false.
    const bool ok = p == nullptr || len == 0 || (copy = static_cast<unsigned char *>(KVRL_MEMDUP(p, len))) != nullptr;
    KVRL_FREE(*field);
    *field = copy;
    *field_len = copy != nullptr ? len : 0;
    return ok;
}

// Takes ownership of p, which is later freed with KVRL_FREE. p must not be the buffer the field
// already holds, because that one is freed first.
void take_into(unsigned char **field, size_t *field_len, unsigned char *p, size_t len) {
    KVRL_FREE(*field);
    *field = p;
    *field_len = len;
}

void free_sct(void *p) { SCT_free(static_cast<SCT *>(p)); }

}  // namespace

extern "C" {

// Starts with no version and no entry type. Both are set explicitly because v1 is encoded as 0, so
// a merely zeroed record would pass for a v1 SCT.
SCT *SCT_new(void) {
    auto *sct = static_cast<SCT *>(KVRL_ZALLOC(sizeof(SCT)));
    if (sct == nullptr) {
        return nullptr;
    }
    sct->version = SCT_VERSION_NOT_SET;
    sct->entry_type = CT_LOG_ENTRY_TYPE_NOT_SET;
    return sct;
}

// The record owns all four buffers. The one named sct holds the raw bytes of an SCT whose version
// is unknown and stays null for v1.
void SCT_free(SCT *sct) {
    if (sct == nullptr) {
        return;
    }
    KVRL_FREE(sct->log_id);
    KVRL_FREE(sct->ext);
    KVRL_FREE(sct->sig);
    KVRL_FREE(sct->sct);
    KVRL_FREE(sct);
}

void SCT_LIST_free(KOVREL_SK *list) { KOVREL_sk_release_all(list, free_sct); }

// Accepts v1 alone; other versions get into a record through o2i_SCT, which writes the field
// directly. A log id stored earlier is not measured again here, so sct_length repeats the length
// test before encoding.
int SCT_set_version(SCT *sct, sct_version_t version) {
    if (version != SCT_VERSION_V1) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_UNSUPPORTED_VERSION);
        return 0;
    }
    sct->version = version;
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return 1;
}

int SCT_set_log_entry_type(SCT *sct, ct_log_entry_type_t entry_type) {
    // Cleared ahead of the type test, so even a refused type discards the earlier validation
    // result.
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    if (entry_type != CT_LOG_ENTRY_TYPE_X509 && entry_type != CT_LOG_ENTRY_TYPE_PRECERT) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_UNSUPPORTED_ENTRY_TYPE);
        return 0;
    }
    sct->entry_type = entry_type;
    return 1;
}

// On 1 the SCT owns log_id; on 0 the caller keeps it and the old id stays. The 32-byte rule
// applies only once the version is v1: a 20-byte id is accepted while the version is unset.
int SCT_set0_log_id(SCT *sct, unsigned char *log_id, size_t log_id_len) {
    if (sct->version == SCT_VERSION_V1 && log_id_len != CT_V1_HASHLEN) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_INVALID_LOG_ID_LENGTH);
        return 0;
    }
    take_into(&sct->log_id, &sct->log_id_len, log_id, log_id_len);
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return 1;
}

// The two failures differ: a wrong length leaves the old id in place, while a failed copy leaves
// the id empty.
int SCT_set1_log_id(SCT *sct, const unsigned char *log_id, size_t log_id_len) {
    if (sct->version == SCT_VERSION_V1 && log_id_len != CT_V1_HASHLEN) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_INVALID_LOG_ID_LENGTH);
        return 0;
    }
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return copy_into(&sct->log_id, &sct->log_id_len, log_id, log_id_len) ? 1 : 0;
}

int SCT_set_timestamp(SCT *sct, uint64_t timestamp) {
    sct->timestamp = timestamp;
    // A validation result holds only for the contents it was computed from, so a changed timestamp
    // sends the status back to not set.
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return 1;
}

// Stores the NID as the two bytes of the wire form: NID_ecdsa_with_SHA256 becomes hash 4 and
// signature 3. An unrecognized NID changes neither the bytes nor the status.
int SCT_set_signature_nid(SCT *sct, int nid) {
    for (const SigRow &row : kSignatures) {
        if (row.nid == nid) {
            sct->hash_alg = kHashSha256;
            sct->sig_alg = row.sig_alg;
            sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
            return 1;
        }
    }
    KVRL_RAISE(ERR_LIB_CT, CT_R_UNRECOGNIZED_SIGNATURE_NID);
    return 0;
}

int SCT_set0_extensions(SCT *sct, unsigned char *ext, size_t ext_len) {
    take_into(&sct->ext, &sct->ext_len, ext, ext_len);
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return 1;
}

int SCT_set1_extensions(SCT *sct, const unsigned char *ext, size_t ext_len) {
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return copy_into(&sct->ext, &sct->ext_len, ext, ext_len) ? 1 : 0;
}

// Takes over the buffer without looking at the algorithm bytes, which are set separately by
// SCT_set_signature_nid or the decoder.
int SCT_set0_signature(SCT *sct, unsigned char *sig, size_t sig_len) {
    take_into(&sct->sig, &sct->sig_len, sig, sig_len);
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return 1;
}

int SCT_set1_signature(SCT *sct, const unsigned char *sig, size_t sig_len) {
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    return copy_into(&sct->sig, &sct->sig_len, sig, sig_len) ? 1 : 0;
}

// The source decides what kind of entry the log signed. An SCT embedded in a certificate was
// issued for the precertificate, since the final certificate did not exist yet; one from TLS or
// OCSP covers the certificate itself.
int SCT_set_source(SCT *sct, sct_source_t source) {
    sct->source = source;
    sct->validation_status = SCT_VALIDATION_STATUS_NOT_SET;
    switch (source) {
    case SCT_SOURCE_TLS_EXTENSION:
    case SCT_SOURCE_OCSP_STAPLED_RESPONSE:
        return SCT_set_log_entry_type(sct, CT_LOG_ENTRY_TYPE_X509);
    case SCT_SOURCE_X509V3_EXTENSION:
        return SCT_set_log_entry_type(sct, CT_LOG_ENTRY_TYPE_PRECERT);
    // Other sources leave the entry type as it was.
    default:
        return 1;
    }
}

sct_version_t SCT_get_version(const SCT *sct) { return static_cast<sct_version_t>(sct->version); }

ct_log_entry_type_t SCT_get_log_entry_type(const SCT *sct) { return static_cast<ct_log_entry_type_t>(sct->entry_type); }

// Lends the internal buffer: the SCT still owns it, and the pointer ends with the next log id
// setter or SCT_free.
size_t SCT_get0_log_id(const SCT *sct, unsigned char **log_id) {
    *log_id = sct->log_id;
    return sct->log_id_len;
}

uint64_t SCT_get_timestamp(const SCT *sct) { return sct->timestamp; }

// Gives NID_UNDEF until the version is v1, even if SCT_set_signature_nid succeeded before. That is
// why o2i_SCT sets the version before it decodes the signature.
int SCT_get_signature_nid(const SCT *sct) {
    if (sct->version == SCT_VERSION_V1 && sct->hash_alg == kHashSha256) {
        for (const SigRow &row : kSignatures) {
            if (row.sig_alg == sct->sig_alg) {
                return row.nid;
            }
        }
    }
    return NID_UNDEF;
}

size_t SCT_get0_extensions(const SCT *sct, unsigned char **ext) {
    *ext = sct->ext;
    return sct->ext_len;
}

size_t SCT_get0_signature(const SCT *sct, unsigned char **sig) {
    *sig = sct->sig;
    return sct->sig_len;
}

sct_source_t SCT_get_source(const SCT *sct) { return static_cast<sct_source_t>(sct->source); }

sct_validation_status_t SCT_get_validation_status(const SCT *sct) {
    return static_cast<sct_validation_status_t>(sct->validation_status);
}

const char *SCT_get_validation_status_text(const SCT *sct) {
    const int s = sct->validation_status;
    // The status is a plain number in the record, so both ends are tested before it is used as an
    // index.
    if (s >= 0 && static_cast<size_t>(s) < std::size(kStatusTexts)) {
        return kStatusTexts[s];
    }
    return "unknown status";
}

// Needs a recognized algorithm pair as well as at least one signature byte; the signature is not
// verified.
int SCT_signature_is_complete(const SCT *sct) {
    return SCT_get_signature_nid(sct) != NID_UNDEF && sct->sig != nullptr && sct->sig_len > 0 ? 1 : 0;
}

// sct_length asks this before an SCT is measured or written. For v1 the timestamp and extensions
// are not required, as zero and none are encodable values. An unknown version needs only its raw
// bytes.
int SCT_is_complete(const SCT *sct) {
    switch (sct->version) {
    case SCT_VERSION_NOT_SET:
        return 0;
    case SCT_VERSION_V1:
        return sct->log_id != nullptr && SCT_signature_is_complete(sct) ? 1 : 0;
    default:
        return sct->sct != nullptr ? 1 : 0;
    }
}

}  // extern "C"
