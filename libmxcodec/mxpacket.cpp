/* Packet payloads, their side data, and the merged side-data layout that
 * carries side data through layers that only pass a payload. */
#include <climits>
#include <cstdint>
#include <cstring>

#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxpacket.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

constexpr int kPad = MX_INPUT_BUFFER_PADDING_SIZE;
/** Largest payload that still fits an int together with its padding. */
constexpr int kMaxPayload = INT_MAX - kPad;
/** Largest element count whose array of 12-byte elements fits INT_MAX bytes. */
constexpr unsigned kMaxSideDataElems = 178956970;
// Closes a merged payload as its last 8 bytes; mx_packet_split_side_data looks for it there before
// it reads any size field.
constexpr uint64_t kMergedMarker = 0x8C4D9D108E25E9FEULL;
/** A merged element's size (u32) and type byte. */
constexpr int kMergedElemHeader = 5;

/** A copy of size bytes of src followed by zeroed padding, or NULL. */
uint8_t *padded_copy(const uint8_t *src, int size)
{
    // Callers must keep size between 0 and kMaxPayload. A size of 0 still yields a buffer holding
    // just the padding, so NULL means only a failed allocation.
    auto *buf = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size) + kPad));
    if (!buf)
        return nullptr;
    if (size)
        std::memcpy(buf, src, static_cast<size_t>(size));
    std::memset(buf + size, 0, kPad);
    return buf;
}

// count may be lower than the length of the array, which lets callers undo a partly filled one.
void free_side_data(MxPacketSideData *sd, int count)
{
    for (int i = 0; i < count; i++)
        mx_free(sd[i].data);
    mx_free(sd);
}

// Frees nothing and leaves destruct as it is. Whoever calls this has released the memory already
// or does not own it.
void clear_payload_fields(MxPacket *pkt)
{
    pkt->data = nullptr;
    pkt->size = 0;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}

} // namespace

extern "C" void kv_packet_free_side_data(MxPacket *pkt)
{
    free_side_data(pkt->side_data, pkt->side_data_elems);
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}

extern "C" void mx_destruct_packet(MxPacket *pkt)
{
    mx_free(pkt->data);
    free_side_data(pkt->side_data, pkt->side_data_elems);
    clear_payload_fields(pkt);
}

extern "C" void mx_destruct_packet_nofree(MxPacket *pkt)
{
    clear_payload_fields(pkt);
}

// Leaves data and size alone, so the caller has to set them. The side data pointer is overwritten
// without a free, so the packet must not own any.
extern "C" void mx_init_packet(MxPacket *pkt)
{
    pkt->pts = MX_NOPTS_VALUE;
    pkt->dts = MX_NOPTS_VALUE;
    pkt->pos = -1;
    pkt->duration = 0;
    pkt->convergence_duration = 0;
    pkt->flags = 0;
    pkt->stream_index = 0;
    pkt->destruct = nullptr;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}

extern "C" int mx_new_packet(MxPacket *pkt, int size)
{
    uint8_t *data = nullptr;
    // Negative sizes are refused too: as unsigned most of them would ask for
    // gigabytes and leave a packet with a negative size.
    if (size >= 0 && static_cast<unsigned>(size) < 0xFFFFFFF0u) {
        data = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(size) + kPad));
        if (data)
            std::memset(data + size, 0, kPad);
    }
    // Runs on failure too, so the packet is then empty but valid and can be passed to
    // mx_free_packet.
    mx_init_packet(pkt);
    pkt->destruct = mx_destruct_packet;
    pkt->data = data;
    pkt->size = data ? size : 0;
    return data ? 0 : MXERROR(ENOMEM);
}

extern "C" void mx_shrink_packet(MxPacket *pkt, int size)
{
    // A size that would not make the packet smaller is ignored without an error. Otherwise the
    // allocation stays and the padding moves: going from 100 to 40 bytes zeroes kPad bytes from
    // offset 40.
    if (size < 0 || size >= pkt->size || !pkt->data)
        return;
    pkt->size = size;
    std::memset(pkt->data + size, 0, kPad);
}

extern "C" int mx_grow_packet(MxPacket *pkt, int grow_by)
{
    kv_assert0(static_cast<unsigned>(pkt->size) <= 2147483647 - 16);
    if (!pkt->size)
        return mx_new_packet(pkt, grow_by);
    // The unsigned comparison also refuses a negative grow_by, since -1 turns into 4294967295.
    if (static_cast<unsigned>(grow_by) > static_cast<unsigned>(INT_MAX - (pkt->size + kPad)))
        return -1;
    const size_t new_alloc = static_cast<size_t>(pkt->size) + static_cast<size_t>(grow_by) + kPad;
    uint8_t *data;
    if (pkt->destruct == mx_destruct_packet) {
        // If this fails, the old block is still valid and the packet has not been changed.
        data = static_cast<uint8_t *>(mx_realloc(pkt->data, new_alloc));
        if (!data)
            return MXERROR(ENOMEM);
    } else {
        // The payload belongs to someone else: it cannot be reallocated, so
        // the packet gets a grown copy it owns.
        data = static_cast<uint8_t *>(mx_malloc(new_alloc));
        if (!data)
            return MXERROR(ENOMEM);
        std::memcpy(data, pkt->data, static_cast<size_t>(pkt->size));
        // The old payload is released through a copy without side data, because the packet goes on
        // using its side data and the destructor might free it.
        MxPacket old = *pkt;
        old.side_data = nullptr;
        old.side_data_elems = 0;
        if (old.destruct)
            old.destruct(&old);
        pkt->destruct = mx_destruct_packet;
    }
    pkt->data = data;
    pkt->size += grow_by;
    std::memset(pkt->data + pkt->size, 0, kPad);
    return 0;
}

extern "C" void mx_free_packet(MxPacket *pkt)
{
    if (!pkt)
        return;
    // Without a destructor the packet does not own its payload, so its fields are only cleared.
    if (pkt->destruct)
        pkt->destruct(pkt);
    clear_payload_fields(pkt);
}

extern "C" int mx_dup_packet(MxPacket *pkt)
{
    // A packet with a real destructor already owns its data, and one without data has nothing to
    // copy; both count as success.
    if ((pkt->destruct && pkt->destruct != mx_destruct_packet_nofree) || !pkt->data)
        return 0;

    uint8_t *data = nullptr;
    MxPacketSideData *sd = nullptr;
    int done = 0;
    // Declared before the first goto, because C++ does not allow a jump past an initialisation
    // into its scope.
    const int elems = pkt->side_data_elems;
    if (pkt->size >= 0 && pkt->size <= kMaxPayload)
        data = padded_copy(pkt->data, pkt->size);
    if (!data)
        goto fail;
    if (elems > 0) {
        sd = static_cast<MxPacketSideData *>(mx_mallocz(static_cast<size_t>(elems) * sizeof(*sd)));
        if (!sd)
            goto fail;
        for (; done < elems; done++) {
            const MxPacketSideData &src = pkt->side_data[done];
            if (src.size < 0 || src.size > kMaxPayload)
                goto fail;
            sd[done].data = padded_copy(src.data, src.size);
            if (!sd[done].data)
                goto fail;
            sd[done].size = src.size;
            sd[done].type = src.type;
        }
    }
    pkt->data = data;
    pkt->destruct = mx_destruct_packet;
    if (elems > 0)
        pkt->side_data = sd;
    return 0;

fail:
    // Frees only the copies; done counts the finished side data elements. The originals belong to
    // someone else, so the packet just forgets them.
    mx_free(data);
    if (sd)
        free_side_data(sd, done);
    clear_payload_fields(pkt);
    return MXERROR(ENOMEM);
}

// Appends without looking for an existing element of the same type; with duplicates,
// mx_packet_get_side_data returns the oldest. The packet owns the returned buffer.
extern "C" uint8_t *mx_packet_new_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int size)
{
    const int elems = pkt->side_data_elems;
    if (elems < 0 || static_cast<unsigned>(elems) + 1 > kMaxSideDataElems ||
        static_cast<unsigned>(size) > static_cast<unsigned>(kMaxPayload))
        return nullptr;

    auto *data = static_cast<uint8_t *>(mx_mallocz(static_cast<size_t>(size) + kPad));
    if (!data)
        return nullptr;
    // The packet is updated only after this succeeds; on failure its old array is still valid and
    // just the new buffer is freed.
    auto *sd = static_cast<MxPacketSideData *>(
        mx_realloc(pkt->side_data, (static_cast<size_t>(elems) + 1) * sizeof(MxPacketSideData)));
    if (!sd) {
        mx_free(data);
        return nullptr;
    }
    sd[elems].data = data;
    sd[elems].size = size;
    sd[elems].type = type;
    pkt->side_data = sd;
    pkt->side_data_elems = elems + 1;
    return data;
}

extern "C" uint8_t *mx_packet_get_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int *size)
{
    for (int i = 0; i < pkt->side_data_elems; i++) {
        if (pkt->side_data[i].type == type) {
            if (size)
                *size = pkt->side_data[i].size;
            return pkt->side_data[i].data;
        }
    }
    return nullptr;
}

extern "C" int mx_packet_shrink_side_data(MxPacket *pkt, enum MxPacketSideDataType type, int size)
{
    for (int i = 0; i < pkt->side_data_elems; i++) {
        MxPacketSideData &sd = pkt->side_data[i];
        if (sd.type != type)
            continue;
        if (size < 0)
            return MXERROR(EINVAL);
        if (size > sd.size)
            return MXERROR(ENOMEM);
        sd.size = size;
        return 0;
    }
    return MXERROR(ENOENT);
}

// Writes the payload, then the elements from last to first as data, size and type, then the
// marker. A payload of 100 with elements of 10 and 4 bytes gives 100 + 15 + 9 + 8 = 132: the
// second element at 100, the first at 109, the marker at 124. Returns 1 if it merged, 0 if there
// was no side data.
extern "C" int mx_packet_merge_side_data(MxPacket *pkt)
{
    if (!pkt->side_data_elems)
        return 0;
    if (pkt->size < 0 || pkt->side_data_elems < 0)
        return MXERROR(EINVAL);

    uint64_t size = static_cast<uint64_t>(pkt->size) + 8;
    for (int i = 0; i < pkt->side_data_elems; i++) {
        if (pkt->side_data[i].size < 0)
            return MXERROR(EINVAL);
        size += static_cast<uint64_t>(pkt->side_data[i].size) + kMergedElemHeader;
        if (size > static_cast<uint64_t>(kMaxPayload))
            return MXERROR(EINVAL);
    }

    auto *buf = static_cast<uint8_t *>(mx_malloc(size + kPad));
    if (!buf)
        return MXERROR(ENOMEM);
    uint8_t *p = buf;
    if (pkt->size)
        std::memcpy(p, pkt->data, static_cast<size_t>(pkt->size));
    p += pkt->size;
    for (int i = pkt->side_data_elems - 1; i >= 0; i--) {
        const MxPacketSideData &sd = pkt->side_data[i];
        if (sd.size)
            std::memcpy(p, sd.data, static_cast<size_t>(sd.size));
        p += sd.size;
        MX_WB32(p, static_cast<uint32_t>(sd.size));
        // The top bit marks the element written first, where the backward walk of the split has to
        // stop.
        p[4] = static_cast<uint8_t>((sd.type & 0x7F) | (i == pkt->side_data_elems - 1 ? 0x80 : 0));
        p += kMergedElemHeader;
    }
    MX_WB64(p, kMergedMarker);
    p += 8;
    std::memset(p, 0, kPad);
    kv_assert0(static_cast<uint64_t>(p - buf) == size);

    // Must come after the copying, since the destructor may free the payload and side data that
    // were read above.
    MxPacket old = *pkt;
    if (old.destruct)
        old.destruct(&old);
    pkt->data = buf;
    pkt->size = static_cast<int>(size);
    pkt->destruct = mx_destruct_packet;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
    return 1;
}

extern "C" int mx_packet_split_side_data(MxPacket *pkt)
{
    if (pkt->side_data_elems || pkt->size <= 12 || !pkt->data ||
        MX_RB64(pkt->data + pkt->size - 8) != kMergedMarker)
        return 0;

    // First pass: walk the size fields from the end and count the elements
    // up to the one marked as written first. Offsets, not pointers, so that
    // a chain of sizes leading before the payload stops instead of reading
    // in front of it.
    int64_t off = static_cast<int64_t>(pkt->size) - 8 - kMergedElemHeader;
    int count = 0;
    for (;;) {
        if (off < 0)
            return 0;
        const uint32_t size = MX_RB32(pkt->data + off);
        if (size > INT_MAX || static_cast<int64_t>(size) > off)
            return 0;
        count++;
        if (pkt->data[off + 4] & 0x80)
            break;
        // Steps to the previous element. For the 132-byte example, off starts at 119 and reads
        // size 10, then moves by 15 to 104, reads size 4 and finds the top bit, so count is 2.
        off -= static_cast<int64_t>(size) + kMergedElemHeader;
    }

    auto *sd = static_cast<MxPacketSideData *>(mx_mallocz(static_cast<size_t>(count) * sizeof(MxPacketSideData)));
    if (!sd)
        return MXERROR(ENOMEM);
    int new_size = pkt->size;
    off = static_cast<int64_t>(pkt->size) - 8 - kMergedElemHeader;
    for (int i = 0; i < count; i++) {
        const uint32_t size = MX_RB32(pkt->data + off);
        kv_assert0(size <= 2147483647 && off >= static_cast<int64_t>(size));
        const int sz = static_cast<int>(size);
        // Walking backwards meets the elements in their original order, so index 0 is again the
        // first one.
        sd[i].data = padded_copy(pkt->data + off - sz, sz);
        if (!sd[i].data) {
            free_side_data(sd, i);
            return MXERROR(ENOMEM);
        }
        sd[i].size = sz;
        sd[i].type = pkt->data[off + 4] & 0x7F;
        new_size -= sz + kMergedElemHeader;
        off -= static_cast<int64_t>(sz) + kMergedElemHeader;
    }
    // The payload stays in its buffer and only the size shrinks: 132 - 15 - 9 - 8 = 100. Until
    // here the packet is untouched, so a failed allocation leaves it merged.
    pkt->size = new_size - 8;
    pkt->side_data = sd;
    pkt->side_data_elems = count;
    return 1;
}
