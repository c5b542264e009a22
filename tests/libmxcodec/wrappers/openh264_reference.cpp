/*
 * Decodes H.264 units with libopenh264 and keeps each finished picture as tightly packed planes.
 * The constructor creates and then initialises the library's decoder, and leaves a message in
 * m_error if either step fails. decode() and flush() use the decoder without looking at m_error,
 * so they need a construction that succeeded. Both copy a picture out through take_picture()
 * straight after the call that produced it. flush() comes last, since it tells the library that
 * the stream has ended.
 */
#include "openh264_reference.h"

#include <cstring>

#include <wels/codec_api.h>

namespace kvtest {

struct OpenH264Decoder::Impl {
    ISVCDecoder *decoder = nullptr;
    // Uninitialize has to come before the destroy call, which frees the object.
    ~Impl()
    {
        if (decoder) {
            decoder->Uninitialize();
            WelsDestroyDecoder(decoder);
        }
    }
};

namespace {

DecodedPicture take_picture(unsigned char *dst[3], const SBufferInfo &info)
{
    DecodedPicture pic;
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    pic.width = b.iWidth;
    pic.height = b.iHeight;
    pic.timestamp = info.uiOutYuvTimeStamp;
    for (int p = 0; p < 3; p++) {
        // Chroma sizes round up: a width of 5 gives (5 + 1) / 2 = 3.
        const int w = p ? (b.iWidth + 1) / 2 : b.iWidth;
        const int h = p ? (b.iHeight + 1) / 2 : b.iHeight;
        // Both chroma planes share the second stride.
        const int stride = b.iStride[p ? 1 : 0];
        pic.planes[p].resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; y++)
            std::memcpy(&pic.planes[p][static_cast<size_t>(y) * w], dst[p] + static_cast<ptrdiff_t>(y) * stride,
                        static_cast<size_t>(w));
    }
    return pic;
}

} // namespace

OpenH264Decoder::OpenH264Decoder() : m_impl(std::make_unique<Impl>())
{
    if (WelsCreateDecoder(&m_impl->decoder) != 0 || !m_impl->decoder) {
        m_impl->decoder = nullptr;
        m_error = "libopenh264: WelsCreateDecoder failed";
        return;
    }
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (m_impl->decoder->Initialize(&param) != 0)
        m_error = "libopenh264: Initialize failed";
}

OpenH264Decoder::~OpenH264Decoder() = default;

void OpenH264Decoder::decode(std::span<const uint8_t> unit, uint64_t timestamp)
{
    unsigned char *dst[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    info.uiInBsTimeStamp = timestamp;
    const DECODING_STATE st =
        m_impl->decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), dst, &info);
    if (st != dsErrorFree)
        m_failures++;
    // Judged apart from the state above: a call may fail, give a picture, both or neither.
    if (info.iBufferStatus == 1)
        m_pictures.push_back(take_picture(dst, info));
}

void OpenH264Decoder::flush()
{
    int end = 1;
    m_impl->decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end);
    for (;;) {
        unsigned char *dst[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        // An error here ends the loop without counting in m_failures.
        if (m_impl->decoder->FlushFrame(dst, &info) != dsErrorFree || info.iBufferStatus != 1)
            break;
        m_pictures.push_back(take_picture(dst, info));
    }
}

} // namespace kvtest
