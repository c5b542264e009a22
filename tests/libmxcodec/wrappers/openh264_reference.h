// An independent H.264 decoder for the wrapper tests: Cisco's libopenh264,
// linked only into the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvtest {

// One decoded 4:2:0 picture, planes without padding.
struct DecodedPicture {
    int width = 0, height = 0;
    uint64_t timestamp = 0; // the timestamp given with its access unit
    std::vector<uint8_t> planes[3];
};

class OpenH264Decoder {
public:
    OpenH264Decoder();
    ~OpenH264Decoder();
    OpenH264Decoder(const OpenH264Decoder &) = delete;
    OpenH264Decoder &operator=(const OpenH264Decoder &) = delete;

    // Empty when the decoder could not be created.
    const std::string &error() const { return m_error; }

    // Feeds one Annex B access unit (or parameter sets) and keeps what comes out.
    void decode(std::span<const uint8_t> unit, uint64_t timestamp);
    // Signals the end of the stream and collects what the decoder still holds.
    void flush();

    const std::vector<DecodedPicture> &pictures() const { return m_pictures; }
    // Calls that reported a damaged or unsupported stream.
    int failures() const { return m_failures; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_error;
    std::vector<DecodedPicture> m_pictures;
    int m_failures = 0;
};

} // namespace kvtest
