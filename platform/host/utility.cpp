/*
 * Walks tag lists with a cursor that next_tag moves past control tags, so find_tag and
 * get_tag_data see one flat list even when it is chained from several arrays.
 */
#include "platform/host/utility.h"

namespace hostos {

const kvrl_tag_item *next_tag(const kvrl_tag_item **list) {
    while (*list != nullptr) {
        // Null in the cursor means the end, so further calls keep returning null.
        const kvrl_tag_item *t = *list;
        switch (t->tag) {
        case KVRL_TAG_END:
            *list = nullptr;
            return nullptr;
        case KVRL_TAG_IGNORE:
            ++*list;
            break;
        case KVRL_TAG_MORE:
            *list = reinterpret_cast<const kvrl_tag_item *>(t->data);
            break;
        // The data counts entries to pass over besides this one: 2 moves the cursor by 3.
        case KVRL_TAG_SKIP:
            *list += 1 + t->data;
            break;
        default:
            ++*list;
            return t;
        }
    }
    return nullptr;
}

const kvrl_tag_item *find_tag(const kvrl_tag_item *list, kvrl_tag tag) {
    while (const kvrl_tag_item *t = next_tag(&list)) {
        if (t->tag == tag) {
            return t;
        }
    }
    return nullptr;
}

kvrl_tag_data get_tag_data(kvrl_tag tag, kvrl_tag_data def, const kvrl_tag_item *list) {
    const kvrl_tag_item *t = find_tag(list, tag);
    return t != nullptr ? t->data : def;
}

}  // namespace hostos
