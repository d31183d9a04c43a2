// Bytes that the library keeps for reuse are poisoned while nobody owns them, in the
// AddressSanitizer builds, so that a read or a write through a pointer kept past its release is
// reported; in the other builds these cost nothing. AddressSanitizer poisons whole 8-byte granules
// only, or the tail of one: a region that ends inside a granule whose rest stays addressable is
// left as it was.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DRZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DRZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DRZ_POISON(p, n) ((void)(p), (void)(n))
#define DRZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
