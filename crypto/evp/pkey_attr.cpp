// A key object's PKCS#8 attributes: a list of X509_ATTRIBUTE made on the
// first addition, read and changed through the attribute-list calls.  The
// adders refuse a type the list holds already (RFC 5958 gives each
// attribute type once).
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/x509.h"

extern "C" {

int EVP_PKEY_attr_count(const EVP_PKEY *key) { return X509at_get_attr_count(key->attributes); }

int EVP_PKEY_find_attr_by_nid(const EVP_PKEY *key, int nid, int lastpos) {
    return X509at_get_attr_by_NID(key->attributes, nid, lastpos);
}

int EVP_PKEY_find_attr_by_object(const EVP_PKEY *key, const ASN1_OBJECT *obj, int lastpos) {
    return X509at_get_attr_by_OBJ(key->attributes, obj, lastpos);
}

X509_ATTRIBUTE *EVP_PKEY_attr_at(const EVP_PKEY *key, int loc) { return X509at_get_attr(key->attributes, loc); }

X509_ATTRIBUTE *EVP_PKEY_remove_attr_at(EVP_PKEY *key, int loc) { return X509at_delete_attr(key->attributes, loc); }

int EVP_PKEY_add1_attribute(EVP_PKEY *key, const X509_ATTRIBUTE *attr) {
    return X509at_add1_attr(&key->attributes, const_cast<X509_ATTRIBUTE *>(attr)) != nullptr ? 1 : 0;
}

int EVP_PKEY_add1_attr_by_object(EVP_PKEY *key, const ASN1_OBJECT *obj, int type, const unsigned char *bytes,
                                 int len) {
    return X509at_add1_attr_by_OBJ(&key->attributes, obj, type, bytes, len) != nullptr ? 1 : 0;
}

int EVP_PKEY_add1_attr_by_nid(EVP_PKEY *key, int nid, int type, const unsigned char *bytes, int len) {
    return X509at_add1_attr_by_NID(&key->attributes, nid, type, bytes, len) != nullptr ? 1 : 0;
}

int EVP_PKEY_add1_attr_by_text(EVP_PKEY *key, const char *attrname, int type, const unsigned char *bytes, int len) {
    return X509at_add1_attr_by_txt(&key->attributes, attrname, type, bytes, len) != nullptr ? 1 : 0;
}

}  // extern "C"
