// The binding of DH keys to the built-in named groups: a key made for a
// group, and the group that a key's numbers turn out to be.
#include "internal/dh.h"

#include "internal/err.h"

DH *kvrl_dh_new_by_nid_ex(KVRL_LIB_CTX *libctx, int nid) {
    const FFC_NAMED_GROUP *group = kvrl_ffc_named_group_by_uid(nid);
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_PARAMETER_NID);
        return nullptr;
    }
    DH *dh = kvrl_dh_new_for_libctx(libctx);
    if (dh == nullptr) {
        return nullptr;
    }
    kvrl_ffc_named_group_apply(&dh->params, group);
    dh->params.nid = kvrl_ffc_named_group_uid(group);
    dh->dirty_cnt++;
    return dh;
}

void kvrl_dh_note_named_group(DH *dh) {
    if (dh == nullptr) {
        return;
    }
    dh->params.nid = 0;
    if (dh->params.p == nullptr || dh->params.g == nullptr) {
        return;
    }
    const FFC_NAMED_GROUP *group = kvrl_ffc_named_group_by_values(dh->params.p, dh->params.q, dh->params.g);
    if (group == nullptr) {
        return;
    }
    if (dh->params.q == nullptr) {
        dh->params.q = const_cast<BIGNUM *>(kvrl_ffc_named_group_q(group));
    }
    dh->params.nid = kvrl_ffc_named_group_uid(group);
    dh->params.keylength = kvrl_ffc_named_group_keylength(group);
    dh->dirty_cnt++;
}
