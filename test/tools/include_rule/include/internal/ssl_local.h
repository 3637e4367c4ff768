// The TLS layer's own header may include what it likes.
#pragma once

#include <kovrel/ssl.h>
