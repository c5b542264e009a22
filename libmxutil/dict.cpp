// Ordered dictionary of text pairs. Lookups are linear: dictionaries hold
// metadata and option sets of a few dozen entries.

#include "libmxutil/dict.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Keeps key and value strings in one growable array, with a null pointer standing for the empty
// dictionary. mx_dict_set relies on mx_dict_get to find the entry to replace, extend or delete,
// and mx_dict_copy feeds the source entries through mx_dict_set. The dictionary owns its strings,
// so a caller's string is either copied or, with the DONT_STRDUP flags, stored or freed.
// mx_dict_set may reallocate the array and move entries, so entry pointers must be fetched again
// after it.
bool key_matches(const char *entry_key, const char *key, int flags)
{
    size_t j = 0;
    if (flags & MX_DICT_MATCH_CASE) {
        // The entry's terminator differs from the nonzero key[j], so the scan cannot run past a
        // shorter entry key.
        while (key[j] && entry_key[j] == key[j])
            j++;
    } else {
        while (key[j] && mx_toupper(static_cast<unsigned char>(entry_key[j])) ==
                             mx_toupper(static_cast<unsigned char>(key[j])))
            j++;
    }
    if (key[j])
        return false;
    // The whole key has matched here, so an exact match needs the entry to end too; with
    // MX_DICT_IGNORE_SUFFIX, "title" also finds "title-eng".
    return !entry_key[j] || (flags & MX_DICT_IGNORE_SUFFIX);
}

// Releases what the caller handed over with the DONT_STRDUP flags when the
// call does not store it.
void drop_taken(const char *key, const char *value, int flags)
{
    if (flags & MX_DICT_DONT_STRDUP_KEY)
        mx_free(const_cast<char *>(key));
    if (flags & MX_DICT_DONT_STRDUP_VAL)
        mx_free(const_cast<char *>(value));
}

char *concat(const char *a, const char *b)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    auto *s = static_cast<char *>(mx_malloc(la + lb + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, a, la);
    std::memcpy(s + la, b, lb + 1);
    return s;
}

} // namespace
} // namespace kv

extern "C" {

int mx_dict_count(const MxDictionary *m)
{
    return m ? m->count : 0;
}

MxDictionaryEntry *mx_dict_get(const MxDictionary *m, const char *key, const MxDictionaryEntry *prev, int flags)
{
    if (!m || !key)
        return nullptr;
    // prev must point into m->elems, since its index comes from pointer subtraction; the search
    // resumes one past it.
    int i = prev ? static_cast<int>(prev - m->elems) + 1 : 0;
    if (i < 0)
        return nullptr;
    for (; i < m->count; i++)
        if (kv::key_matches(m->elems[i].key, key, flags))
            return &m->elems[i];
    return nullptr;
}

int mx_dict_set(MxDictionary **pm, const char *key, const char *value, int flags)
{
    if (!pm || !key) {
        kv::drop_taken(key, value, flags);
        return MXERROR(EINVAL);
    }
    MxDictionary *m = *pm;
    MxDictionaryEntry *tag = mx_dict_get(m, key, nullptr, flags);
    if (tag && (flags & MX_DICT_DONT_OVERWRITE)) {
        kv::drop_taken(key, value, flags);
        return 0;
    }
    if (!value) {
        kv::drop_taken(key, value, flags);
        if (!tag)
            return 0;
        mx_free(tag->key);
        mx_free(tag->value);
        *tag = m->elems[--m->count];
        // An empty dictionary has to become a null pointer, so the header goes with the last
        // entry.
        if (!m->count)
            mx_dict_free(pm);
        return 0;
    }

    // Build everything the new entry needs before touching the dictionary,
    // so that a failure leaves it as it was.
    char *k = (flags & MX_DICT_DONT_STRDUP_KEY) ? const_cast<char *>(key) : mx_strdup(key);
    char *v;
    if (flags & MX_DICT_DONT_STRDUP_VAL)
        v = const_cast<char *>(value);
    else if (tag && (flags & MX_DICT_APPEND))
        v = kv::concat(tag->value, value);
    else
        v = mx_strdup(value);
    bool created = false;
    if (k && v && !m) {
        m = static_cast<MxDictionary *>(mx_mallocz(sizeof(*m)));
        created = m != nullptr;
    }
    // The reallocation may move the array and leave tag dangling, so its position is kept as an
    // index.
    ptrdiff_t tag_index = tag ? tag - m->elems : -1;
    MxDictionaryEntry *elems = nullptr;
    if (k && v && m && m->count < INT_MAX)
        elems = static_cast<MxDictionaryEntry *>(
            mx_realloc(m->elems, (static_cast<size_t>(m->count) + 1) * sizeof(*elems)));
    if (!elems) {
        // Copies made here are freed here; strings taken from the caller equal key or value and
        // are left to drop_taken, so none is freed twice.
        if (k != key)
            mx_free(k);
        if (v != value)
            mx_free(v);
        kv::drop_taken(key, value, flags);
        if (created)
            mx_free(m);
        return MXERROR(ENOMEM);
    }
    m->elems = elems;
    tag = tag_index >= 0 ? elems + tag_index : nullptr;
    // The last entry fills the hole and the new one goes to the end: replacing a in a, b, c gives
    // c, b, a.
    if (tag) {
        mx_free(tag->key);
        mx_free(tag->value);
        *tag = m->elems[--m->count];
    }
    m->elems[m->count].key = k;
    m->elems[m->count].value = v;
    m->count++;
    *pm = m;
    return 0;
}

int mx_dict_copy(MxDictionary **dst, const MxDictionary *src, int flags)
{
    if (!src)
        return 0;
    // The entries stay owned by src: never hand them over.
    flags &= ~(MX_DICT_DONT_STRDUP_KEY | MX_DICT_DONT_STRDUP_VAL);
    for (int i = 0; i < src->count; i++) {
        int ret = mx_dict_set(dst, src->elems[i].key, src->elems[i].value, flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void mx_dict_free(MxDictionary **pm)
{
    if (!pm || !*pm)
        return;
    MxDictionary *m = *pm;
    for (int i = 0; i < m->count; i++) {
        mx_free(m->elems[i].key);
        mx_free(m->elems[i].value);
    }
    mx_free(m->elems);
    mx_freep(pm);
}

} // extern "C"
