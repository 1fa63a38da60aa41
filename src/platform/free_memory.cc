// Returning freed memory to the system, through whichever allocator interface is there.
#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__) && __has_include(<malloc.h>)
#include <malloc.h>
#define TALLO_HAS_MALLOC_TRIM 1
#elif __has_include(<malloc/malloc.h>)
#include <malloc/malloc.h>
#define TALLO_HAS_MALLOC_ZONES 1
#endif

#include "platform/platform.h"

namespace tallo::platform {

void ReleaseFreeMemory() {
#if defined(TALLO_HAS_MALLOC_TRIM)
  ::malloc_trim(0);
#elif defined(TALLO_HAS_MALLOC_ZONES)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace tallo::platform
