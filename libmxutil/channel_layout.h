/* Audio channel layouts: 64-bit masks of speaker positions. */
#ifndef LIBMXUTIL_CHANNEL_LAYOUT_H
#define LIBMXUTIL_CHANNEL_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MxBPrint;

/* Speaker positions, one bit each; bits 18 to 28 and above 34 have no name. */
#define MX_CH_FRONT_LEFT UINT64_C(0x00000001)            /**< "FL" */
#define MX_CH_FRONT_RIGHT UINT64_C(0x00000002)           /**< "FR" */
#define MX_CH_FRONT_CENTER UINT64_C(0x00000004)          /**< "FC" */
#define MX_CH_LOW_FREQUENCY UINT64_C(0x00000008)         /**< "LFE" */
#define MX_CH_BACK_LEFT UINT64_C(0x00000010)             /**< "BL" */
#define MX_CH_BACK_RIGHT UINT64_C(0x00000020)            /**< "BR" */
#define MX_CH_FRONT_LEFT_OF_CENTER UINT64_C(0x00000040)  /**< "FLC" */
#define MX_CH_FRONT_RIGHT_OF_CENTER UINT64_C(0x00000080) /**< "FRC" */
#define MX_CH_BACK_CENTER UINT64_C(0x00000100)           /**< "BC" */
#define MX_CH_SIDE_LEFT UINT64_C(0x00000200)             /**< "SL" */
#define MX_CH_SIDE_RIGHT UINT64_C(0x00000400)            /**< "SR" */
#define MX_CH_TOP_CENTER UINT64_C(0x00000800)            /**< "TC" */
#define MX_CH_TOP_FRONT_LEFT UINT64_C(0x00001000)        /**< "TFL" */
#define MX_CH_TOP_FRONT_CENTER UINT64_C(0x00002000)      /**< "TFC" */
#define MX_CH_TOP_FRONT_RIGHT UINT64_C(0x00004000)       /**< "TFR" */
#define MX_CH_TOP_BACK_LEFT UINT64_C(0x00008000)         /**< "TBL" */
#define MX_CH_TOP_BACK_CENTER UINT64_C(0x00010000)       /**< "TBC" */
#define MX_CH_TOP_BACK_RIGHT UINT64_C(0x00020000)        /**< "TBR" */
#define MX_CH_STEREO_LEFT UINT64_C(0x20000000)           /**< "DL", left of a stereo downmix */
#define MX_CH_STEREO_RIGHT UINT64_C(0x40000000)          /**< "DR", right of a stereo downmix */
#define MX_CH_WIDE_LEFT UINT64_C(0x0000000080000000)     /**< "WL" */
#define MX_CH_WIDE_RIGHT UINT64_C(0x0000000100000000)    /**< "WR" */
#define MX_CH_SURROUND_DIRECT_LEFT UINT64_C(0x0000000200000000)  /**< "SDL" */
#define MX_CH_SURROUND_DIRECT_RIGHT UINT64_C(0x0000000400000000) /**< "SDR" */

/* Named layouts, with the name mx_get_channel_layout() accepts for each. */
#define MX_CH_LAYOUT_MONO UINT64_C(0x4)             /**< "mono" */
#define MX_CH_LAYOUT_STEREO UINT64_C(0x3)           /**< "stereo" */
#define MX_CH_LAYOUT_2POINT1 UINT64_C(0xB)          /**< "2.1" */
#define MX_CH_LAYOUT_SURROUND UINT64_C(0x7)         /**< "3.0" */
#define MX_CH_LAYOUT_2_1 UINT64_C(0x103)            /**< "3.0(back)" */
#define MX_CH_LAYOUT_4POINT0 UINT64_C(0x107)        /**< "4.0" */
#define MX_CH_LAYOUT_QUAD UINT64_C(0x33)            /**< "quad" */
#define MX_CH_LAYOUT_2_2 UINT64_C(0x603)            /**< "quad(side)" */
#define MX_CH_LAYOUT_3POINT1 UINT64_C(0xF)          /**< "3.1" */
#define MX_CH_LAYOUT_5POINT0_BACK UINT64_C(0x37)    /**< "5.0" */
#define MX_CH_LAYOUT_5POINT0 UINT64_C(0x607)        /**< "5.0(side)" */
#define MX_CH_LAYOUT_4POINT1 UINT64_C(0x10F)        /**< "4.1" */
#define MX_CH_LAYOUT_5POINT1_BACK UINT64_C(0x3F)    /**< "5.1" */
#define MX_CH_LAYOUT_5POINT1 UINT64_C(0x60F)        /**< "5.1(side)" */
#define MX_CH_LAYOUT_6POINT0 UINT64_C(0x707)        /**< "6.0" */
#define MX_CH_LAYOUT_6POINT0_FRONT UINT64_C(0x6C3)  /**< "6.0(front)" */
#define MX_CH_LAYOUT_HEXAGONAL UINT64_C(0x137)      /**< "hexagonal" */
#define MX_CH_LAYOUT_6POINT1 UINT64_C(0x70F)        /**< "6.1" */
#define MX_CH_LAYOUT_6POINT1_BACK UINT64_C(0x13F)   /**< "6.1" (second entry) */
#define MX_CH_LAYOUT_6POINT1_FRONT UINT64_C(0x6CB)  /**< "6.1(front)" */
#define MX_CH_LAYOUT_7POINT0 UINT64_C(0x637)        /**< "7.0" */
#define MX_CH_LAYOUT_7POINT0_FRONT UINT64_C(0x6C7)  /**< "7.0(front)" */
#define MX_CH_LAYOUT_7POINT1 UINT64_C(0x63F)        /**< "7.1" */
#define MX_CH_LAYOUT_7POINT1_WIDE UINT64_C(0x6CF)   /**< "7.1(wide)" */
#define MX_CH_LAYOUT_OCTAGONAL UINT64_C(0x737)      /**< "octagonal" */
#define MX_CH_LAYOUT_STEREO_DOWNMIX UINT64_C(0x60000000) /**< "downmix" */

/**
 * Parses a layout: parts separated by '+' or '|', each a layout name, a
 * channel name, a channel count ("2" or "2c") or a mask in C notation
 * ("0x3"). The masks of the parts are ORed.
 * @return the mask, or 0 when any part cannot be parsed
 */
uint64_t mx_get_channel_layout(const char *name);

/**
 * Describes a layout into buf (buf_size bytes, truncated): the layout name,
 * or "N channels (FL+FR...)". nb_channels <= 0 means the number of set bits.
 */
void mx_get_channel_layout_string(char *buf, int buf_size, int nb_channels, uint64_t layout);

/** The same description as mx_get_channel_layout_string(), appended to bp. */
void mx_bprint_channel_layout(struct MxBPrint *bp, int nb_channels, uint64_t layout);

/** @return the number of set bits of layout. */
int mx_get_channel_layout_nb_channels(uint64_t channel_layout);

/** @return the first named layout with nb_channels channels, or 0. */
int64_t mx_get_default_channel_layout(int nb_channels);

/**
 * @return the position of channel among the channels of layout, or
 *         MXERROR(EINVAL) when channel is not one bit or not in layout
 */
int mx_get_channel_layout_channel_index(uint64_t channel_layout, uint64_t channel);

/** @return (transfer none) the name of a single-channel mask, or NULL. */
const char *mx_get_channel_name(uint64_t channel);

/** @return the mask of the index-th channel of layout, or 0 when there is none. */
uint64_t mx_channel_layout_extract_channel(uint64_t channel_layout, int index);

#ifdef __cplusplus
}
#endif

#endif
