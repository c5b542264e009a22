/*
 * Shared format lists of format negotiation: the pixel or sample formats,
 * sample rates and channel layouts that one end of a link can handle.
 *
 * A list is shared by every link member that refers to it: refs holds the
 * addresses of those members, so that merging two lists redirects every end
 * at once.
 */
#ifndef LIBMXFILTER_FORMATS_H
#define LIBMXFILTER_FORMATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Pixel formats, sample formats or sample rates. For formats an empty list
 * can not be satisfied; for sample rates it means any rate.
 */
typedef struct MxFilterFormats {
    unsigned format_count;
    int *formats;
    unsigned refcount;
    struct MxFilterFormats ***refs; /**< the link members pointing here */
} MxFilterFormats;

/** Channel layouts; an empty list means any layout. */
typedef struct MxFilterChannelLayouts {
    uint64_t *channel_layouts;
    int nb_channel_layouts;
    unsigned refcount;
    struct MxFilterChannelLayouts ***refs;
} MxFilterChannelLayouts;

/**
 * Merges two pixel or sample format lists: the values of a that b holds too,
 * in a's order. Every reference of a and b then points to the result and a
 * and b are freed.
 *
 * @return the merged list, or NULL when there is no common value or memory
 *         is short (a and b are then untouched)
 */
MxFilterFormats *mxfilter_merge_formats(MxFilterFormats *a, MxFilterFormats *b);

/**
 * @param layouts channel masks ended by -1
 * @return a new unreferenced layout list (transfer full), or NULL when
 *         memory is short
 */
MxFilterChannelLayouts *mxfilter_make_format64_list(const int64_t *layouts);

#ifdef __cplusplus
}
#endif

#endif
