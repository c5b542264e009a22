/* Constants of the AVI format (Microsoft AVI RIFF, with the OpenDML AVI
 * file format extensions 1.02) shared by the AVI reader and writer. Not
 * installed. */
#ifndef LIBMXFORMAT_AVI_INTERNAL_H
#define LIBMXFORMAT_AVI_INTERNAL_H

#include <cstdint>

namespace kv::avi {

// AVIMAINHEADER dwFlags.
constexpr uint32_t kFlagHasIndex = 0x00000010;
constexpr uint32_t kFlagMustUseIndex = 0x00000020;
constexpr uint32_t kFlagIsInterleaved = 0x00000100;
constexpr uint32_t kFlagTrustCkType = 0x00000800;

// idx1 dwFlags.
constexpr uint32_t kIndexKeyFrame = 0x00000010;

/** A RIFF segment is closed and an "AVIX" one started past this size. */
constexpr int64_t kMaxRiffSize = 1LL << 30;
/** Entries of the OpenDML master index ("indx") reserved per stream. */
constexpr int kMasterIndexEntries = 255;
/** Bytes reserved in "JUNK" for the master index after its first 12. */
constexpr int kMasterIndexReserve = 4104;
/** Most streams an AVI file can carry. */
constexpr int kMaxStreams = 100;

/** Chunk id of a stream: two decimal digits and a type suffix. */
inline void stream_fourcc(char tag[5], int index, bool video, bool subtitle)
{
    tag[0] = static_cast<char>('0' + index / 10);
    tag[1] = static_cast<char>('0' + index % 10);
    tag[2] = video ? 'd' : subtitle ? 's' : 'w';
    tag[3] = video ? 'c' : subtitle ? 'b' : 'b';
    tag[4] = 0;
}

} // namespace kv::avi

#endif
