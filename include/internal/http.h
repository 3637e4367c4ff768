// The HTTP client's internal services.
#pragma once

namespace kvrl::http {

// The target of a URI reference met at the URL base (RFC 3986 section
// 5.2, strict: a reference with a scheme is taken as it is), as a new text
// of the library's allocator, or null when memory runs out.
char *resolve_reference(const char *base, const char *ref);

}  // namespace kvrl::http
