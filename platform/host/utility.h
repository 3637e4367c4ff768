// Host stand-in for utility.library: reading tag lists.
#pragma once

#include <kovrel/platform.h>

namespace hostos {

// The next tag of a list that is not a control tag, or null at the end.
const kvrl_tag_item *next_tag(const kvrl_tag_item **list);
// The entry of a tag, or null.
const kvrl_tag_item *find_tag(const kvrl_tag_item *list, kvrl_tag tag);
kvrl_tag_data get_tag_data(kvrl_tag tag, kvrl_tag_data def, const kvrl_tag_item *list);

}  // namespace hostos
