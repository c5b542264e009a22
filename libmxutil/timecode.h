/* SMPTE timecodes. */
#ifndef LIBMXUTIL_TIMECODE_H
#define LIBMXUTIL_TIMECODE_H

#include <stdint.h>

#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size of every caller buffer that receives a timecode text. */
#define MX_TIMECODE_STR_SIZE 16

enum MxTimecodeFlags {
    MX_TIMECODE_FLAG_DROPFRAME = 1 << 0,     /**< 30000/1001 drop-frame numbering */
    MX_TIMECODE_FLAG_24HOURSMAX = 1 << 1,    /**< hours wrap at 24 */
    MX_TIMECODE_FLAG_ALLOWNEGATIVE = 1 << 2, /**< negative timecodes get a '-' */
};

/** Timecode state. */
typedef struct MxTimecode {
    int start;    /**< timecode of the first frame, as a frame number */
    int flags;    /**< MX_TIMECODE_FLAG_* */
    int rate_num; /**< frame rate numerator */
    int rate_den; /**< frame rate denominator */
    int fps;      /**< (rate_num + rate_den/2) / rate_den; -1 when the rate is not given */
} MxTimecode;

/**
 * Sets up *tc for a rate, flags and first frame number.
 * @return 0; MXERROR(EINVAL) or MXERROR_PATCHWELCOME for a rate that cannot
 *         be used with the flags (logged on log_ctx). *tc is written either way.
 */
int mx_timecode_init(MxTimecode *tc, MxRational rate, int flags, int frame_start, void *log_ctx);

/**
 * Sets up *tc from a text "hh:mm:ss[:;.]ff"; any separator other than ':'
 * before the frames selects drop-frame numbering.
 * @return 0, MXERROR_INVALIDDATA for unreadable text, or the errors of
 *         mx_timecode_init() (logged on log_ctx).
 */
int mx_timecode_init_from_string(MxTimecode *tc, MxRational rate, const char *str, void *log_ctx);

/**
 * Writes the timecode of framenum (counted from tc->start) as
 * "[-]hh:mm:ss[:;]ff" into buf (MX_TIMECODE_STR_SIZE bytes).
 * @return buf
 */
char *mx_timecode_make_string(const MxTimecode *tc, char *buf, int framenum);

/**
 * Writes a SMPTE 32-bit binary-coded timecode as text into buf
 * (MX_TIMECODE_STR_SIZE bytes); prevent_df forces ':' as separator.
 * @return buf
 */
char *mx_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df);

/**
 * Writes a 25-bit MPEG group-of-pictures timecode as text into buf
 * (MX_TIMECODE_STR_SIZE bytes).
 * @return buf
 */
char *mx_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit);

/** @return the timecode of framenum packed as SMPTE binary-coded decimal. */
uint32_t mx_timecode_get_smpte_from_framenum(const MxTimecode *tc, int framenum);

/** @return framenum renumbered for 30000/1001 drop-frame timecode. */
int mx_timecode_adjust_ntsc_framenum(int framenum);

#ifdef __cplusplus
}
#endif

#endif
