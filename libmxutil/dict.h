/* An ordered dictionary of text keys and values, used for metadata and to
 * pass sets of options between layers. */
#ifndef LIBMXUTIL_DICT_H
#define LIBMXUTIL_DICT_H

#ifdef __cplusplus
extern "C" {
#endif

#define MX_DICT_MATCH_CASE 1      /**< keys compare case-sensitively (default: ASCII case-insensitive) */
#define MX_DICT_IGNORE_SUFFIX 2   /**< an entry whose key merely begins with the searched key matches */
#define MX_DICT_DONT_STRDUP_KEY 4 /**< take the caller's key (allocated with mx_malloc) instead of copying */
#define MX_DICT_DONT_STRDUP_VAL 8 /**< take the caller's value (allocated with mx_malloc) instead of copying */
#define MX_DICT_DONT_OVERWRITE 16 /**< leave an existing entry alone */
#define MX_DICT_APPEND 32         /**< append the value to the existing one, without a separator */

typedef struct MxDictionaryEntry {
    char *key;
    char *value;
} MxDictionaryEntry;

/** A dictionary with at least one entry; an empty dictionary is a NULL pointer. */
typedef struct MxDictionary {
    int count;
    MxDictionaryEntry *elems;
} MxDictionary;

/**
 * Finds the first entry after prev (from the start when prev is NULL) whose
 * key matches. With MX_DICT_IGNORE_SUFFIX the empty key matches every entry,
 * which is how callers iterate.
 *
 * @return the entry (transfer none, valid until the dictionary changes) or NULL
 */
MxDictionaryEntry *mx_dict_get(const MxDictionary *m, const char *key, const MxDictionaryEntry *prev,
                               int flags);

/**
 * Sets, replaces, appends to or (with value NULL) deletes an entry. Creates
 * the dictionary on first use and frees it, setting *pm to NULL, when its
 * last entry goes. Replacing or deleting an entry moves the last entry into
 * its place. With MX_DICT_DONT_STRDUP_KEY/VAL the dictionary takes ownership
 * of key/value even when the call fails.
 *
 * @return 0 or MXERROR(ENOMEM); after a failure the dictionary stays valid
 */
int mx_dict_set(MxDictionary **pm, const char *key, const char *value, int flags);

/** Sets every entry of src into *dst, in order, with the given flags.
 * @return 0 or the first error of mx_dict_set */
int mx_dict_copy(MxDictionary **dst, const MxDictionary *src, int flags);

/** Frees every key and value and the dictionary; sets *pm to NULL. */
void mx_dict_free(MxDictionary **pm);

/** The number of entries (0 for NULL). */
int mx_dict_count(const MxDictionary *m);

#ifdef __cplusplus
}
#endif

#endif
