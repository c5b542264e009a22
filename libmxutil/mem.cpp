// The allocator: 32-byte aligned blocks below a global ceiling, and the
// growth rules of reusable buffers and pointer arrays.
#include "libmxutil/mem.h"

#include <malloc.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv {
namespace {

constexpr size_t alignment = 32;

constinit size_t max_alloc_size = INT_MAX;

// A request is refused when it exceeds the ceiling minus the alignment. A
// ceiling below the alignment refuses everything instead of wrapping round.
bool above_ceiling(size_t size)
{
    return max_alloc_size < alignment || size > max_alloc_size - alignment;
}

void *aligned_block(size_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1))
        return nullptr;
    return p;
}

// Grows (or moves) a block of 32-byte alignment. The C library's realloc
// keeps only its own smaller alignment, so a move goes through a fresh
// aligned block; the old block is left alone when that fails.
void *aligned_resize(void *ptr, size_t size)
{
    if (!ptr)
        return aligned_block(size);
    size_t usable = malloc_usable_size(ptr);
    if (size <= usable && size >= usable / 2)
        return ptr;
    void *p = aligned_block(size);
    if (!p)
        return nullptr;
    std::memcpy(p, ptr, size < usable ? size : usable);
    std::free(ptr);
    return p;
}

// The shared growth rule of the fast helpers: max(17 * n / 16 + 32, n); the
// maximum also catches a product that wraps round.
size_t fast_size(size_t min_size)
{
    size_t grown = 17 * min_size / 16 + 32;
    return grown > min_size ? grown : min_size;
}

// Frees *pp and allocates a fresh block of the grown size; returns false
// when the current block is big enough and was left in place.
bool fast_malloc(void **pp, unsigned *size, size_t min_size, bool zero)
{
    if (min_size < *size)
        return false;
    size_t grown = fast_size(min_size);
    mx_freep(pp);
    if (grown <= UINT_MAX)
        *pp = zero ? mx_mallocz(grown) : mx_malloc(grown);
    *size = *pp ? static_cast<unsigned>(grown) : 0;
    return true;
}

} // namespace
} // namespace kv

extern "C" void *mx_malloc(size_t size)
{
    if (kv::above_ceiling(size))
        return nullptr;
    return kv::aligned_block(size);
}

extern "C" void *mx_mallocz(size_t size)
{
    void *p = mx_malloc(size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

extern "C" void *mx_calloc(size_t nmemb, size_t size)
{
    if (!size || nmemb >= INT_MAX / size)
        return nullptr;
    return mx_mallocz(nmemb * size);
}

extern "C" void *mx_realloc(void *ptr, size_t size)
{
    if (kv::above_ceiling(size))
        return nullptr;
    return kv::aligned_resize(ptr, size + !size);
}

extern "C" void *mx_realloc_f(void *ptr, size_t nelem, size_t elsize)
{
    size_t size = nelem * elsize;
    bool overflow = (nelem | elsize) >= 65536 && elsize && size / elsize != nelem;
    void *r = overflow ? nullptr : mx_realloc(ptr, size);
    if (!r && (overflow || size))
        mx_free(ptr);
    return r;
}

extern "C" void mx_free(void *ptr)
{
    std::free(ptr);
}

extern "C" void mx_freep(void *arg)
{
    void *val;
    std::memcpy(&val, arg, sizeof(val));
    void *null = nullptr;
    std::memcpy(arg, &null, sizeof(null));
    mx_free(val);
}

extern "C" void mx_max_alloc(size_t max)
{
    kv::max_alloc_size = max;
}

extern "C" char *mx_strdup(const char *s)
{
    if (!s)
        return nullptr;
    return static_cast<char *>(mx_memdup(s, std::strlen(s) + 1));
}

extern "C" void *mx_memdup(const void *p, size_t size)
{
    if (!p)
        return nullptr;
    void *r = mx_malloc(size);
    if (r)
        std::memcpy(r, p, size);
    return r;
}

extern "C" char *mx_asprintf(const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    int len = std::vsnprintf(nullptr, 0, fmt, vl);
    va_end(vl);
    if (len < 0)
        return nullptr;
    char *p = static_cast<char *>(mx_malloc(static_cast<size_t>(len) + 1));
    if (!p)
        return nullptr;
    va_start(vl, fmt);
    len = std::vsnprintf(p, static_cast<size_t>(len) + 1, fmt, vl);
    va_end(vl);
    if (len < 0)
        mx_freep(&p);
    return p;
}

extern "C" char *mx_d2str(double d)
{
    // At least 16 bytes, and as many as "%f" needs for large magnitudes
    // rather than cutting the number off.
    int len = std::snprintf(nullptr, 0, "%f", d);
    size_t size = len < 16 ? 16 : static_cast<size_t>(len) + 1;
    char *p = static_cast<char *>(mx_malloc(size));
    if (p)
        std::snprintf(p, size, "%f", d);
    return p;
}

extern "C" void mx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem)
{
    void **tab;
    std::memcpy(&tab, tab_ptr, sizeof(tab));
    int nb = *nb_ptr;
    if (nb < 0 || nb == INT_MAX)
        return;
    if ((nb & (nb - 1)) == 0) {
        size_t nb_alloc = nb == 0 ? 1 : 2 * static_cast<size_t>(nb);
        void **grown = static_cast<void **>(mx_realloc(tab, nb_alloc * sizeof(*tab)));
        if (!grown)
            return;
        tab = grown;
        std::memcpy(tab_ptr, &tab, sizeof(tab));
    }
    tab[nb] = elem;
    *nb_ptr = nb + 1;
}

extern "C" void *mx_fast_realloc(void *ptr, unsigned *size, size_t min_size)
{
    if (min_size < *size)
        return ptr;
    size_t grown = kv::fast_size(min_size);
    ptr = grown <= UINT_MAX ? mx_realloc(ptr, grown) : nullptr;
    *size = ptr ? static_cast<unsigned>(grown) : 0;
    return ptr;
}

extern "C" void mx_fast_malloc(void *ptr, unsigned *size, size_t min_size)
{
    void **pp = static_cast<void **>(ptr);
    kv::fast_malloc(pp, size, min_size, false);
}

extern "C" void mx_fast_padded_malloc(void *ptr, unsigned *size, size_t min_size)
{
    void **pp = static_cast<void **>(ptr);
    if (min_size > SIZE_MAX - MX_INPUT_BUFFER_PADDING_SIZE) {
        mx_freep(pp);
        *size = 0;
        return;
    }
    if (!kv::fast_malloc(pp, size, min_size + MX_INPUT_BUFFER_PADDING_SIZE, true))
        std::memset(static_cast<uint8_t *>(*pp) + min_size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
}
