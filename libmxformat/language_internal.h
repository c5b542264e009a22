/* Language codes of the ISO 639 lists, converted between them. */
#ifndef LIBMXFORMAT_LANGUAGE_INTERNAL_H
#define LIBMXFORMAT_LANGUAGE_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/** The code lists of ISO 639. */
enum KvLangCodespace {
    KV_LANG_ISO639_2_BIBL, /**< three letters, bibliographic ("ger") */
    KV_LANG_ISO639_2_TERM, /**< three letters, terminology ("deu") */
    KV_LANG_ISO639_1,      /**< two letters ("de") */
};

/**
 * Looks lang up in the ISO 639-2/B, ISO 639-2/T and ISO 639-1 lists, in that
 * order.
 *
 * @return the same language's code in target_codespace (static storage), or
 *         NULL when lang is no known code or the language has no code there
 */
const char *kv_convert_lang_to(const char *lang, enum KvLangCodespace target_codespace);

#ifdef __cplusplus
}
#endif

#endif
