/* inflate9 falls back on zlib's own allocator where the caller sets none; the shared zlib keeps
 * that one to itself, so the static inflate9 library gets its own. */
#include <stdlib.h>

#include "zutil.h"

voidpf ZLIB_INTERNAL zcalloc(voidpf opaque, unsigned items, unsigned size) {
    (void)opaque;
    return calloc(items, size);
}

void ZLIB_INTERNAL zcfree(voidpf opaque, voidpf ptr) {
    (void)opaque;
    free(ptr);
}
