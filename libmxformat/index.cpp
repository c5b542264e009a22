// The per-stream seek index: entries strictly increasing in timestamp,
// bounded in memory by halving.

#include <cstdint>
#include <cstring>

#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

// Bytes an entry is counted for against "indexmem".
constexpr unsigned kEntryCost = sizeof(MxIndexEntry);
// kv_reduce_index divides the memory limit by this cost, so a change in the entry's size would
// change how many entries fit.
static_assert(kEntryCost == 24, "the index memory bound counts 24 bytes an entry");

// First entry whose timestamp is >= ts (backward = false) or last entry
// whose timestamp is <= ts (backward = true); -1 or nb when none.
int binary_search(const MxIndexEntry *entries, int nb, int64_t ts, bool backward)
{
    // Both bounds lie outside the open range: entries up to a are <= ts, entries from b on are >=
    // ts. For 10, 20, 30 and ts 25 they end at a = 1 and b = 2; for ts 20 both land on 1, so
    // either direction returns the exact match.
    int a = -1, b = nb;
    // Fast path for appending in order.
    if (b && entries[b - 1].timestamp < ts)
        a = b - 1;
    while (b - a > 1) {
        const int m = a + (b - a) / 2;
        const int64_t t = entries[m].timestamp;
        if (t >= ts)
            b = m;
        if (t <= ts)
            a = m;
    }
    return backward ? a : b;
}

} // namespace

extern "C" int mx_add_index_entry(MxStream *st, int64_t pos, int64_t timestamp, int size, int distance, int flags)
{
    if (!st || timestamp == MX_NOPTS_VALUE)
        return -1;
    // Keeps the byte size computed below within 32 bits, the width of the stored allocation size.
    if (static_cast<unsigned>(st->nb_index_entries) + 1 >= UINT32_MAX / kEntryCost)
        return -1;
    if (kv_is_relative(timestamp))
        timestamp -= RELATIVE_TS_BASE;

    const size_t needed = (static_cast<size_t>(st->nb_index_entries) + 1) * sizeof(MxIndexEntry);
    if (needed > st->index_entries_allocated_size) {
        // Starts with room for 16 entries and grows by half, 16 to 24 to 36, so that appending
        // seldom reallocates.
        size_t alloc = st->index_entries_allocated_size ? st->index_entries_allocated_size : 16 * sizeof(MxIndexEntry);
        while (alloc < needed)
            alloc += alloc / 2;
        if (alloc > UINT32_MAX)
            alloc = needed;
        // Kept apart from index_entries, so that a failure leaves the old index usable.
        void *p = mx_realloc(st->index_entries, alloc);
        if (!p)
            return -1;
        st->index_entries = static_cast<MxIndexEntry *>(p);
        st->index_entries_allocated_size = static_cast<unsigned>(alloc);
    }
    MxIndexEntry *entries = st->index_entries;

    int index = binary_search(entries, st->nb_index_entries, timestamp, false);
    MxIndexEntry *ie = &entries[index];
    if (index == st->nb_index_entries) {
        // Cannot happen while the entries are sorted; it catches an index whose order was already
        // broken.
        if (index > 0 && ie[-1].timestamp >= timestamp) {
            mx_log(nullptr, MX_LOG_FATAL, "index==0 || ie[-1].timestamp < timestamp\n");
            return -1;
        }
        st->nb_index_entries++;
    } else if (ie->timestamp != timestamp) {
        // Opens a gap: adding 25 to 10, 20, 30 moves the 30 up and returns index 2. An equal
        // timestamp skips this and overwrites its entry, so timestamps stay unique.
        std::memmove(entries + index + 1, entries + index,
                     sizeof(MxIndexEntry) * static_cast<size_t>(st->nb_index_entries - index));
        st->nb_index_entries++;
    } else if (ie->pos == pos && distance < ie->min_distance) {
        // The same entry again: keep the larger distance it had.
        distance = ie->min_distance;
    }
    ie->pos = pos;
    ie->timestamp = timestamp;
    ie->min_distance = distance;
    // Only the low 30 bits of size and the low 2 bits of flags are kept.
    ie->size = static_cast<unsigned>(size) & 0x3FFFFFFF;
    ie->flags = static_cast<unsigned>(flags) & 3;
    return index;
}

extern "C" int mx_index_search_timestamp(MxStream *st, int64_t wanted_timestamp, int flags)
{
    if (!st || !st->nb_index_entries)
        return -1;
    const MxIndexEntry *entries = st->index_entries;
    const int nb = st->nb_index_entries;
    const bool backward = flags & MXSEEK_FLAG_BACKWARD;
    int m = binary_search(entries, nb, wanted_timestamp, backward);
    // Unless any entry will do, walks on in the search direction to a keyframe. Running off either
    // end, to -1 or nb, gives -1.
    if (!(flags & MXSEEK_FLAG_ANY))
        while (m >= 0 && m < nb && !(entries[m].flags & MXINDEX_KEYFRAME))
            m += backward ? -1 : 1;
    return m == nb ? -1 : m;
}

extern "C" void kv_reduce_index(MxFormatContext *s, int stream_index)
{
    if (!s || stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return;
    MxStream *st = s->streams[stream_index];
    const unsigned max_entries = s->max_index_size / kEntryCost;
    if (static_cast<unsigned>(st->nb_index_entries) >= max_entries) {
        // Keeps every second entry, in order: of five, entries 0, 2 and 4 remain. Copying in place
        // works because the source is never behind the target. The allocation keeps its size for
        // later entries.
        for (int i = 0; 2 * i < st->nb_index_entries; i++)
            st->index_entries[i] = st->index_entries[2 * i];
        st->nb_index_entries = (st->nb_index_entries + 1) / 2;
    }
}
