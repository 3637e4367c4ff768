// Attribute lists (requests, attribute certificates, PKCS#8 keys, CMS
// signer information carry them): searching, taking out and adding, and
// building one attribute from an object and a value.
#include "internal/owned.h"
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

// Does no range check of its own, so the index must already lie within the list, as the loop in
// find ensures.
const X509_ATTRIBUTE *at(const KOVREL_SK *list, int i) {
    return static_cast<const X509_ATTRIBUTE *>(KOVREL_sk_get(list, i));
}

// The first index after lastpos (from 0 when lastpos is negative) whose
// attribute has the object; -1 when none.
int find(const KOVREL_SK *list, const ASN1_OBJECT *obj, int lastpos) {
    // A missing list counts as one without matches, so lookups need no null test of their own and
    // no error is raised.
    if (list == nullptr || obj == nullptr) {
        return -1;
    }
    const int n = KOVREL_sk_count(list);
    // The search starts after lastpos, so passing the last result back finds the next match: after
    // 2 it starts at 3. The values -1, -2 and -3 all start at 0, which lets
    // X509at_get0_data_by_OBJ give the lower ones a further meaning.
    for (int i = lastpos < 0 ? 0 : lastpos + 1; i < n; ++i) {
        if (OBJ_cmp(at(list, i)->object, obj) == 0) {
            return i;
        }
    }
    return -1;
}

// Has the untyped signature that the stack's release function expects of its callback.
void free_attribute(void *attr) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(attr)); }

bool holds(const KOVREL_SK *list, const ASN1_OBJECT *obj) { return find(list, obj, -1) >= 0; }

// The error names the type by its short name, found through the NID. Objects without a registered
// NID therefore all show the name of the undefined one.
void raise_duplicate(const ASN1_OBJECT *obj) {
    KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_DUPLICATE_ATTRIBUTE, "name=%s", OBJ_nid2sn(OBJ_obj2nid(obj)));
}

// The object of a NID, or null with "unknown nid" (the undefined NID has
// no identifier either).
const ASN1_OBJECT *object_of(int nid) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (obj == nullptr || OBJ_length(obj) == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_NID);
        return nullptr;
    }
    return obj;
}

// A new attribute appended (types may repeat), the temporary freed.
KOVREL_SK *append_made(KOVREL_SK **list, X509_ATTRIBUTE *made) {
    // Takes ownership of made, which is freed on return whether or not the append worked, so
    // callers must not free it. A null made means that building failed; the list is then left
    // alone and the error already raised stands.
    kvrl::own::Attribute attr(made);
    return attr != nullptr ? kvrl_x509at_add1_attr(list, attr.get()) : nullptr;
}

}  // namespace

extern "C" {

// ---- One attribute --------------------------------------------------------------

int X509_ATTRIBUTE_set1_object(X509_ATTRIBUTE *attr, const ASN1_OBJECT *obj) {
    if (attr == nullptr || obj == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The copy is made before the old object is freed. A failed copy thus leaves the attribute as
    // it was, and obj may even be the attribute's own object.
    ASN1_OBJECT *copy = OBJ_dup(obj);
    if (copy == nullptr) {
        return 0;
    }
    ASN1_OBJECT_free(attr->object);
    attr->object = copy;
    return 1;
}

// Adds one value to the set and does not replace those present, so a second call gives the
// attribute two. The value comes in one of three forms: text to convert (the MBSTRING flag),
// content bytes for a new string of attrtype (len other than -1), or a finished value that data
// points to (len -1).
int X509_ATTRIBUTE_set1_data(X509_ATTRIBUTE *attr, int attrtype, const void *data, int len) {
    if (attr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> str;
    int type = attrtype;
    // The flag is tested before len, so text given with len -1 is still converted and not taken
    // for a finished value. The test before ASN1_TYPE_set1 repeats the flag for the same reason.
    if ((attrtype & MBSTRING_FLAG) != 0) {
        // Text: the attribute type's string table and the global mask pick
        // the string type.
        str.reset(ASN1_STRING_set_by_NID(nullptr, static_cast<const unsigned char *>(data), len, attrtype,
                                         OBJ_obj2nid(attr->object)));
        if (str == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return 0;
        }
        // For text, attrtype names the input encoding and not an ASN.1 type, so the type of the
        // value is read back from the string that was made.
        type = str->type;
    } else if (len != -1) {
        str.reset(ASN1_STRING_type_new(attrtype));
        if (str == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return 0;
        }
        if (attrtype == V_ASN1_BIT_STRING) {
            // Null data is accepted only with no length to read, which gives an empty bit string.
            if (data == nullptr && len > 0) {
                KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
                return 0;
            }
            // A negative length such as -2 becomes 0 before the cast, since as a size_t it would
            // turn into a huge number. The value -1 never gets here, as it selects the
            // finished-value form.
            if (ASN1_BIT_STRING_set1(str.get(), static_cast<const uint8_t *>(data),
                                     len < 0 ? 0 : static_cast<size_t>(len), 0) == 0) {
                KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
                return 0;
            }
        } else if (ASN1_STRING_set1_data(str.get(), data, len) == 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    // Type 0 adds nothing: an attribute may be left without values.
    if (attrtype == 0) {
        // A string built above for type 0 is not used; its owner frees it on return.
        return 1;
    }
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> value(ASN1_TYPE_new());
    if (value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    if (len == -1 && (attrtype & MBSTRING_FLAG) == 0) {
        // data is a value of the type itself (an object, a string, ...).
        if (ASN1_TYPE_set1(value.get(), attrtype, data) == 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return 0;
        }
    } else {
        // The type value takes over the string here, so from now on freeing the one frees the
        // other and str must no longer own it.
        ASN1_TYPE_set(value.get(), type, str.release());
    }
    // Ownership passes to the set only once the append has succeeded. Until then value frees
    // itself on return, and the set has not been changed by any earlier failure.
    if (KOVREL_sk_append(attr->set, value.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    (void)value.release();
    return 1;
}

X509_ATTRIBUTE *X509_ATTRIBUTE_create_by_OBJ(X509_ATTRIBUTE **attr, const ASN1_OBJECT *obj, int atrtype,
                                             const void *data, int len) {
    // An attribute already in the slot is updated in place. A null slot pointer, or a slot holding
    // null, means that a new one is made.
    X509_ATTRIBUTE *ret = attr != nullptr ? *attr : nullptr;
    kvrl::own::Attribute made;
    if (ret == nullptr) {
        made.reset(X509_ATTRIBUTE_new());
        if (made == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return nullptr;
        }
        ret = made.get();
    }
    // The object has to be set first: for text, the data step looks up the string type through the
    // NID of the attribute's object.
    if (X509_ATTRIBUTE_set1_object(ret, obj) == 0 || X509_ATTRIBUTE_set1_data(ret, atrtype, data, len) == 0) {
        return nullptr;  // a new attribute goes; one in the slot stays
    }
    // made is set only for a new attribute. It is released, and the slot filled, only after both
    // steps have worked, so the slot never points to an attribute that was freed. The slot and the
    // return value are then the same object, to be freed once.
    if (made != nullptr) {
        (void)made.release();
        if (attr != nullptr) {
            *attr = ret;
        }
    }
    return ret;
}

X509_ATTRIBUTE *X509_ATTRIBUTE_create_by_NID(X509_ATTRIBUTE **attr, int nid, int atrtype, const void *data, int len) {
    const ASN1_OBJECT *obj = object_of(nid);
    return obj != nullptr ? X509_ATTRIBUTE_create_by_OBJ(attr, obj, atrtype, data, len) : nullptr;
}

X509_ATTRIBUTE *X509_ATTRIBUTE_create_by_txt(X509_ATTRIBUTE **attr, const char *atrname, int type,
                                             const unsigned char *bytes, int len) {
    // The second argument 0 lets the text be a known name or a dotted number. A null name is not
    // passed on; it ends in the same error as an unknown one, with an empty name in the message.
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(atrname != nullptr ? OBJ_txt2obj(atrname, 0) : nullptr);
    if (obj == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_INVALID_FIELD_NAME, "name=%s", atrname != nullptr ? atrname : "");
        return nullptr;
    }
    // The parsed object may be freed on return because the attribute keeps its own duplicate.
    return X509_ATTRIBUTE_create_by_OBJ(attr, obj.get(), type, bytes, len);
}

void *X509_ATTRIBUTE_get0_data(X509_ATTRIBUTE *attr, int idx, int atrtype, void *data) {
    (void)data;
    const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, idx);
    if (value == nullptr) {
        return nullptr;
    }
    // BOOLEAN and NULL values have no content to point at.
    if (atrtype == V_ASN1_BOOLEAN || atrtype == V_ASN1_NULL || ASN1_TYPE_get(value) != atrtype) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_WRONG_TYPE);
        return nullptr;
    }
    // The pointer leads into the attribute's own value, so it must not be freed and is good only
    // while that value exists.
    return value->value.ptr;
}

// ---- Lists --------------------------------------------------------------------

int X509at_get_attr_count(const KOVREL_SK *x) { return x == nullptr ? -1 : KOVREL_sk_count(x); }

int X509at_get_attr_by_OBJ(const KOVREL_SK *sk, const ASN1_OBJECT *obj, int lastpos) { return find(sk, obj, lastpos); }

int X509at_get_attr_by_NID(const KOVREL_SK *x, int nid, int lastpos) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // An unknown NID gives -2, so callers can tell it from -1, a known type that is not in the
    // list. No error is raised here for either.
    if (obj == nullptr) {
        return -2;
    }
    return find(x, obj, lastpos);
}

X509_ATTRIBUTE *X509at_get_attr(const KOVREL_SK *x, int loc) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (loc < 0 || loc >= KOVREL_sk_count(x)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    return static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(x, loc));
}

X509_ATTRIBUTE *X509at_delete_attr(KOVREL_SK *x, int loc) {
    // The getter does the null and range checks and raises their errors. The attribute taken out
    // then belongs to the caller, and those after it move down by one index, which matters when
    // deleting inside a loop.
    if (X509at_get_attr(x, loc) == nullptr) {
        return nullptr;
    }
    return static_cast<X509_ATTRIBUTE *>(KOVREL_sk_remove_at(x, loc));
}

KOVREL_SK *X509at_add1_attr(KOVREL_SK **x, X509_ATTRIBUTE *attr) {
    if (x == nullptr || attr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Only the types are compared, so the same type with a different value is refused too. A list
    // pointer holding null is accepted and has nothing to search.
    if (*x != nullptr && holds(*x, attr->object)) {
        raise_duplicate(attr->object);
        return nullptr;
    }
    return kvrl_x509at_add1_attr(x, attr);
}

KOVREL_SK *X509at_add1_attr_by_OBJ(KOVREL_SK **x, const ASN1_OBJECT *obj, int type, const unsigned char *bytes,
                                   int len) {
    if (x == nullptr || obj == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Tested before the attribute is built, so a repeated type is refused without making one
    // first.
    if (*x != nullptr && holds(*x, obj)) {
        raise_duplicate(obj);
        return nullptr;
    }
    return append_made(x, X509_ATTRIBUTE_create_by_OBJ(nullptr, obj, type, bytes, len));
}

KOVREL_SK *X509at_add1_attr_by_NID(KOVREL_SK **x, int nid, int type, const unsigned char *bytes, int len) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const ASN1_OBJECT *obj = object_of(nid);
    if (obj == nullptr) {
        return nullptr;
    }
    return X509at_add1_attr_by_OBJ(x, obj, type, bytes, len);
}

KOVREL_SK *X509at_add1_attr_by_txt(KOVREL_SK **x, const char *attrname, int type, const unsigned char *bytes, int len) {
    // The type is known only after the name has been parsed, so the attribute is built first. The
    // null and duplicate checks are left to X509at_add1_attr, and the temporary is freed whatever
    // they decide.
    kvrl::own::Attribute attr(X509_ATTRIBUTE_create_by_txt(nullptr, attrname, type, bytes, len));
    if (attr == nullptr) {
        return nullptr;
    }
    return X509at_add1_attr(x, attr.get());
}

void *X509at_get0_data_by_OBJ(const KOVREL_SK *x, const ASN1_OBJECT *obj, int lastpos, int type) {
    const int i = find(x, obj, lastpos);
    if (i < 0) {
        return nullptr;
    }
    // Below -1: the type must be unique; below -2: with one value only.
    if (lastpos <= -2 && find(x, obj, i) != -1) {
        return nullptr;
    }
    auto *attr = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(x, i));
    if (lastpos <= -3 && X509_ATTRIBUTE_count(attr) != 1) {
        return nullptr;
    }
    // Only the first value is looked at. A wrong type raises an error in the getter, whereas a
    // missing or ambiguous attribute returned null above without one.
    return X509_ATTRIBUTE_get0_data(attr, 0, type, nullptr);
}

}  // extern "C"

// ---- Without the duplicate test ---------------------------------------------------

KOVREL_SK *kvrl_x509at_add1_attr_by_OBJ(KOVREL_SK **x, const ASN1_OBJECT *obj, int type, const unsigned char *bytes,
                                        int len) {
    if (x == nullptr || obj == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // No search comes before this, so a type already in the list is added again as a separate
    // attribute.
    return append_made(x, X509_ATTRIBUTE_create_by_OBJ(nullptr, obj, type, bytes, len));
}

KOVREL_SK *kvrl_x509at_add1_attr_by_NID(KOVREL_SK **x, int nid, int type, const unsigned char *bytes, int len) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // An unknown NID makes the creation return null with its error raised, and append_made then
    // leaves the list alone.
    return append_made(x, X509_ATTRIBUTE_create_by_NID(nullptr, nid, type, bytes, len));
}

KOVREL_SK *kvrl_x509at_add1_attr_by_txt(KOVREL_SK **x, const char *attrname, int type, const unsigned char *bytes,
                                        int len) {
    return append_made(x, X509_ATTRIBUTE_create_by_txt(nullptr, attrname, type, bytes, len));
}

KOVREL_SK *kvrl_x509at_dup(const KOVREL_SK *x) {
    const int n = X509at_get_attr_count(x);
    // Null is the result for a missing list, an empty one and a failed copy alike, so null alone
    // does not show that something went wrong.
    if (n <= 0) {
        return nullptr;
    }
    // Starts as null; the first append creates the list and stores it here.
    KOVREL_SK *copy = nullptr;
    for (int i = 0; i < n; ++i) {
        if (X509at_add1_attr(&copy, static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(x, i))) == nullptr) {
            // Frees the part copied so far together with its attributes, so a caller gets a
            // complete copy or nothing. The source list is not touched.
            KOVREL_sk_release_all(copy, free_attribute);
            return nullptr;
        }
    }
    return copy;
}
