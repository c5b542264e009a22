// Writers of RIFF chunks and of the WAVEFORMATEX and BITMAPINFOHEADER
// records.

#include <cstdio>
#include <cstring>

#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"

namespace {

// For these codecs kv_put_wav_header computes the byte rate from the block size instead of
// trusting bit_rate.
bool is_linear_pcm(MxCodecID id)
{
    return id == MX_CODEC_ID_PCM_U8 || id == MX_CODEC_ID_PCM_S16LE || id == MX_CODEC_ID_PCM_S24LE ||
           id == MX_CODEC_ID_PCM_S32LE || id == MX_CODEC_ID_PCM_F32LE || id == MX_CODEC_ID_PCM_F64LE;
}

} // namespace

extern "C" {

// Exactly four bytes of tag are written, without a terminator. The returned offset is that of the
// first payload byte and must be handed to kv_end_tag.
int64_t kv_start_tag(MxIOContext *pb, const char *tag)
{
    mxio_write(pb, reinterpret_cast<const unsigned char *>(tag), 4);
    mxio_wl32(pb, 0);
    return mxio_tell(pb);
}

void kv_end_tag(MxIOContext *pb, int64_t start)
{
    // The output must be seekable. With start 20 and the position at 36, the value 16 is written
    // at offset 16, and writing resumes at 36.
    const int64_t pos = mxio_tell(pb);
    mxio_seek(pb, start - 4, SEEK_SET);
    mxio_wl32(pb, static_cast<unsigned int>(pos - start));
    mxio_seek(pb, pos, SEEK_SET);
}

int kv_put_wav_header(MxIOContext *pb, MxCodecContext *enc)
{
    if (!enc->codec_tag || enc->codec_tag > 0xFFFF)
        return -1;
    const MxCodecID id = enc->codec_id;
    // Samples per frame, with the encoder's own frame_size as fallback. It serves below as the
    // MP2/MP3 block size and as wSamplesPerBlock.
    int frame_size = mx_get_audio_frame_duration(enc, 0);
    if (!frame_size)
        frame_size = enc->frame_size;
    // The plain record is kept for simple streams. Six channels with a known layout, a 96000 Hz
    // rate or 24-bit samples each select the extensible form.
    const bool extensible = (enc->channels > 2 && enc->channel_layout) || enc->sample_rate > 48000 ||
                            mx_get_bits_per_sample(id) > 16;

    // 0xFFFE announces the extensible form; the real codec tag then follows in the subtype GUID.
    mxio_wl16(pb, extensible ? 0xFFFE : enc->codec_tag);
    mxio_wl16(pb, static_cast<unsigned int>(enc->channels));
    mxio_wl32(pb, static_cast<unsigned int>(enc->sample_rate));

    int bps;
    if (id == MX_CODEC_ID_MP2 || id == MX_CODEC_ID_MP3 || id == MX_CODEC_ID_GSM_MS) {
        bps = 0;
    } else {
        // The codec's fixed sample width wins over the requested one; the request, or else 16, is
        // used when the codec has no fixed width.
        bps = mx_get_bits_per_sample(id);
        if (!bps)
            bps = enc->bits_per_coded_sample ? enc->bits_per_coded_sample : 16;
    }
    // A mismatch is just reported, since the stored value has to fit the codec.
    if (bps != enc->bits_per_coded_sample && enc->bits_per_coded_sample)
        mx_log(enc, MX_LOG_WARNING, "requested bits_per_coded_sample (%d) and actually stored (%d) differ\n",
               enc->bits_per_coded_sample, bps);

    int blkalign;
    if (id == MX_CODEC_ID_MP2 || id == MX_CODEC_ID_MP3)
        blkalign = frame_size;
    else if (id == MX_CODEC_ID_AC3)
        blkalign = 3840; // maximum bytes per frame
    else if (enc->block_align)
        blkalign = enc->block_align;
    else
        blkalign = static_cast<int>(bps * enc->channels / mx_gcd(8, bps));
    // Stereo 16-bit PCM at 44100 Hz gives 44100 * 4 = 176400 bytes per second; the product is
    // formed in 64 bits. Other codecs use their bit rate, so 128000 becomes 16000.
    const int64_t bytespersec = is_linear_pcm(id) ? static_cast<int64_t>(enc->sample_rate) * blkalign
                                                  : enc->bit_rate / 8;
    mxio_wl32(pb, static_cast<unsigned int>(bytespersec));
    mxio_wl16(pb, static_cast<unsigned int>(blkalign));
    mxio_wl16(pb, static_cast<unsigned int>(bps));

    uint8_t temp[256];
    // Points either at the codec fields built in temp or directly at the encoder's extradata. The
    // four codecs with fields built here do not get their own extradata written.
    const uint8_t *extra = temp;
    int extra_size = 0;
    uint8_t *p = temp;
    if (id == MX_CODEC_ID_MP3) {
        // MPEGLAYER3WAVEFORMAT
        MX_WL16(p, 1); // wID
        MX_WL32(p + 2, 2); // fdwFlags
        MX_WL16(p + 6, 1152); // nBlockSize
        MX_WL16(p + 8, 1); // nFramesPerBlock
        MX_WL16(p + 10, 1393); // nCodecDelay
        extra_size = 12;
    } else if (id == MX_CODEC_ID_MP2) {
        // MPEG1WAVEFORMAT
        MX_WL16(p, 2); // fwHeadLayer
        MX_WL32(p + 2, static_cast<uint32_t>(enc->bit_rate)); // dwHeadBitrate
        MX_WL16(p + 6, enc->channels == 2 ? 1 : 8); // fwHeadMode
        MX_WL16(p + 8, 0); // fwHeadModeExt
        MX_WL16(p + 10, 1); // wHeadEmphasis
        MX_WL16(p + 12, 16); // fwHeadFlags
        MX_WL32(p + 14, 0); // dwPTSLow
        MX_WL32(p + 18, 0); // dwPTSHigh
        extra_size = 22;
    } else if (id == MX_CODEC_ID_GSM_MS || id == MX_CODEC_ID_ADPCM_IMA_WAV) {
        MX_WL16(p, static_cast<unsigned int>(frame_size)); // wSamplesPerBlock
        extra_size = 2;
    } else if (enc->extradata_size > 0 && enc->extradata) {
        extra = enc->extradata;
        extra_size = enc->extradata_size;
    }
    // 18 bytes cover the fixed fields including cbSize.
    int hdrsize = 18 + extra_size;
    if (extensible) {
        // The extension takes 2 bytes for the valid bits, 4 for the channel mask and 16 for the
        // GUID. cbSize must count them along with the codec data, so a stream without extra bytes
        // stores 22 and has a 40-byte header.
        hdrsize += 22;
        mxio_wl16(pb, static_cast<unsigned int>(extra_size + 22)); // cbSize
        mxio_wl16(pb, static_cast<unsigned int>(bps)); // wValidBitsPerSample
        mxio_wl32(pb, static_cast<unsigned int>(enc->channel_layout)); // dwChannelMask
        // KSDATAFORMAT_SUBTYPE_* GUID: the format tag, then the fixed part.
        mxio_wl32(pb, enc->codec_tag);
        mxio_wl32(pb, 0x00100000);
        mxio_wl32(pb, 0xAA000080);
        mxio_wl32(pb, 0x719B3800);
    } else {
        mxio_wl16(pb, static_cast<unsigned int>(extra_size)); // cbSize
    }
    mxio_write(pb, extra, extra_size);
    // Five extra bytes make 23, padded to 24. The pad is part of the returned length but not of
    // cbSize.
    if (hdrsize & 1) {
        hdrsize++;
        mxio_w8(pb, 0);
    }
    return hdrsize;
}

void kv_put_bmp_header(MxIOContext *pb, MxCodecContext *enc, const MxCodecTag *tags, int for_asf)
{
    (void)tags;
    // A null pointer counts as no extradata, whatever size is recorded beside it.
    const int extradata_size = enc->extradata ? enc->extradata_size : 0;
    const int bit_count = enc->bits_per_coded_sample ? enc->bits_per_coded_sample : 24;
    // biSize covers the extradata as well as the 40 fixed bytes, but not the pad byte written at
    // the end.
    mxio_wl32(pb, static_cast<unsigned int>(40 + extradata_size)); // biSize
    mxio_wl32(pb, static_cast<unsigned int>(enc->width));
    // Raw RGB is stored bottom-up; a negative height marks it top-down.
    mxio_wl32(pb, static_cast<unsigned int>(enc->codec_tag ? enc->height : -enc->height));
    mxio_wl16(pb, 1); // biPlanes
    mxio_wl16(pb, static_cast<unsigned int>(bit_count));
    mxio_wl32(pb, enc->codec_tag); // biCompression
    // Image size in bytes, rounded up from bits: 320 x 240 at 24 bits gives 230400. The widening
    // cast keeps the product from overflowing int.
    mxio_wl32(pb, static_cast<unsigned int>((static_cast<int64_t>(enc->width) * enc->height * bit_count + 7) / 8));
    mxio_wl32(pb, 0); // biXPelsPerMeter
    mxio_wl32(pb, 0); // biYPelsPerMeter
    mxio_wl32(pb, 0); // biClrUsed
    mxio_wl32(pb, 0); // biClrImportant
    if (extradata_size > 0)
        mxio_write(pb, enc->extradata, extradata_size);
    if (!for_asf && (extradata_size & 1))
        mxio_w8(pb, 0);
}

} // extern "C"
