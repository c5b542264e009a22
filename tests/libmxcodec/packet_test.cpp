// Packets: payload padding, growth limits, duplication, side data, and the
// merged side-data layout, including hostile merged tails.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "test_support.h"

namespace {

// The eight bytes that end a merged packet. Merging writes them last, and splitting looks for them
// first before it reads any size field.
constexpr uint8_t kMarker[8] = {0x8C, 0x4D, 0x9D, 0x10, 0x8E, 0x25, 0xE9, 0xFE};

// Checks the bytes just behind the payload, from p[size] up to the padding length, so the buffer
// must really reach that far.
bool padding_is_zero(const uint8_t *p, int size)
{
    for (int i = 0; i < MX_INPUT_BUFFER_PADDING_SIZE; i++)
        if (p[size + i])
            return false;
    return true;
}

// A packet that borrows bytes (destruct none), as a demuxer would hand out.
MxPacket borrowed(std::vector<uint8_t> &bytes)
{
    MxPacket pkt;
    // Must run before the packet is used, as it sets each remaining field, destruct included; it
    // leaves data and size alone, so those are filled in next.
    mx_init_packet(&pkt);
    // The packet points into the vector, which must outlive it and not be resized meanwhile. No
    // padding follows these bytes, so code that copies the payload may read only size bytes.
    pkt.data = bytes.data();
    pkt.size = static_cast<int>(bytes.size());
    return pkt;
}

TEST(Packet, InitSetsDefaultsAndKeepsPayload)
{
    uint8_t byte = 0;
    MxPacket pkt;
    // Fills the record with garbage first, so a field that mx_init_packet forgets cannot pass by
    // happening to be zero.
    std::memset(&pkt, 0x5A, sizeof(pkt));
    pkt.data = &byte;
    pkt.size = 1;
    mx_init_packet(&pkt);
    EXPECT_EQ(pkt.pts, MX_NOPTS_VALUE);
    EXPECT_EQ(pkt.dts, MX_NOPTS_VALUE);
    EXPECT_EQ(pkt.pos, -1);
    EXPECT_EQ(pkt.duration, 0);
    EXPECT_EQ(pkt.convergence_duration, 0);
    EXPECT_EQ(pkt.flags, 0);
    EXPECT_EQ(pkt.stream_index, 0);
    EXPECT_EQ(pkt.destruct, nullptr);
    EXPECT_EQ(pkt.side_data, nullptr);
    EXPECT_EQ(pkt.side_data_elems, 0);
    EXPECT_EQ(pkt.data, &byte);
    EXPECT_EQ(pkt.size, 1);
}

// Size 0 is a valid request: the buffer then consists of padding alone, and data is still not
// null.
TEST(Packet, NewPacketIsOwnedAndPadded)
{
    for (int size : {0, 1, 100}) {
        MxPacket pkt;
        ASSERT_EQ(mx_new_packet(&pkt, size), 0);
        ASSERT_NE(pkt.data, nullptr);
        EXPECT_EQ(pkt.size, size);
        EXPECT_EQ(pkt.destruct, mx_destruct_packet);
        EXPECT_TRUE(padding_is_zero(pkt.data, size));
        mx_free_packet(&pkt);
        EXPECT_EQ(pkt.data, nullptr);
        EXPECT_EQ(pkt.size, 0);
    }
}

TEST(Packet, NewPacketRefusesImpossibleSizes)
{
    // With 16 bytes of padding, -1 would become a harmless looking 15 and -16 would become 0, so
    // the size has to be refused before the padding is added.
    for (int size : {-1, -16, -100, INT_MIN}) {
        MxPacket pkt;
        EXPECT_EQ(mx_new_packet(&pkt, size), MXERROR(ENOMEM)) << size;
        // The record was uninitialized before the call. Even on failure it ends up empty with its
        // destructor set, so mx_free_packet can be called on it.
        EXPECT_EQ(pkt.data, nullptr);
        EXPECT_EQ(pkt.size, 0);
        EXPECT_EQ(pkt.destruct, mx_destruct_packet);
        mx_free_packet(&pkt);
    }
    // Near INT_MAX the allocator's ceiling refuses it, with the same result.
    mx_max_alloc(1 << 20);
    MxPacket pkt;
    // INT_MAX - 16 plus 16 bytes of padding is exactly INT_MAX, so the range check lets it pass
    // and the lowered ceiling of 1 MiB refuses it.
    EXPECT_EQ(mx_new_packet(&pkt, INT_MAX - 16), MXERROR(ENOMEM));
    EXPECT_EQ(pkt.size, 0);
    // The ceiling applies to the whole process, so it has to be raised again or later tests would
    // fail to allocate.
    mx_max_alloc(INT_MAX);
}

TEST(Packet, ShrinkZeroesNewPadding)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 64), 0);
    // Makes the bytes behind position 10 nonzero, so the padding check below passes only if
    // shrinking clears them itself.
    std::memset(pkt.data, 0xFF, 64);
    mx_shrink_packet(&pkt, 10);
    EXPECT_EQ(pkt.size, 10);
    EXPECT_TRUE(padding_is_zero(pkt.data, 10));
    mx_shrink_packet(&pkt, 20); // larger: nothing
    mx_shrink_packet(&pkt, -5); // negative: nothing
    EXPECT_EQ(pkt.size, 10);
    mx_free_packet(&pkt);
}

TEST(Packet, GrowKeepsContentsAndPads)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 4), 0);
    std::memcpy(pkt.data, "abcd", 4);
    // The argument is the number of bytes to add, not the new size: 4 + 1000 gives 1004. The
    // buffer may move, so pkt.data has to be read again after the call.
    ASSERT_EQ(mx_grow_packet(&pkt, 1000), 0);
    EXPECT_EQ(pkt.size, 1004);
    EXPECT_EQ(std::memcmp(pkt.data, "abcd", 4), 0);
    EXPECT_TRUE(padding_is_zero(pkt.data, 1004));
    mx_free_packet(&pkt);

    // An empty packet grows like a new one.
    mx_init_packet(&pkt);
    // mx_init_packet does not touch data and size, so the empty state is set here explicitly.
    pkt.data = nullptr;
    pkt.size = 0;
    ASSERT_EQ(mx_grow_packet(&pkt, 8), 0);
    EXPECT_EQ(pkt.size, 8);
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    mx_free_packet(&pkt);
}

// Size, growth and padding together must fit in an int, and a refused call must leave the size as
// it was.
TEST(Packet, GrowRefusesSizesPastIntMax)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 100), 0);
    // One byte too many: 100 + (INT_MAX - 115) + 16 is INT_MAX + 1. The arithmetic check answers
    // with a plain -1.
    EXPECT_EQ(mx_grow_packet(&pkt, INT_MAX - 100 - 16 + 1), -1);
    EXPECT_EQ(mx_grow_packet(&pkt, INT_MAX), -1);
    EXPECT_EQ(mx_grow_packet(&pkt, -1), -1);
    EXPECT_EQ(pkt.size, 100);
    mx_max_alloc(1 << 20);
    // One byte less adds up to exactly INT_MAX, so the request reaches the allocator, and its
    // lowered ceiling gives ENOMEM instead of -1.
    EXPECT_EQ(mx_grow_packet(&pkt, INT_MAX - 100 - 16), MXERROR(ENOMEM));
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(pkt.size, 100);
    mx_free_packet(&pkt);
}

// A borrowed buffer cannot be reallocated, since the packet does not own it. Growing therefore
// allocates a new one, copies the 3 bytes and sets the destructor, and the size becomes 3 + 5 = 8.
TEST(Packet, GrowOfBorrowedPayloadMakesOwnedCopy)
{
    std::vector<uint8_t> bytes = {1, 2, 3};
    MxPacket pkt = borrowed(bytes);
    ASSERT_EQ(mx_grow_packet(&pkt, 5), 0);
    EXPECT_NE(pkt.data, bytes.data());
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    EXPECT_EQ(pkt.size, 8);
    EXPECT_EQ(pkt.data[2], 3);
    EXPECT_EQ(bytes.size(), 3u);
    mx_free_packet(&pkt);
}

TEST(Packet, DupCopiesBorrowedPayloadAndSideData)
{
    std::vector<uint8_t> bytes = {9, 8, 7, 6};
    MxPacket pkt = borrowed(bytes);
    // Borrowed side data, as a packet record copied from another one has.
    uint8_t side_bytes[3 + MX_INPUT_BUFFER_PADDING_SIZE] = {5, 5, 5};
    // Both the record and its bytes live on the stack. Duplicating must replace both, because the
    // packet becomes an owner and its destructor frees what side_data points to.
    MxPacketSideData side = {side_bytes, 3, MX_PKT_DATA_NEW_EXTRADATA};
    pkt.side_data = &side;
    pkt.side_data_elems = 1;

    ASSERT_EQ(mx_dup_packet(&pkt), 0);
    EXPECT_NE(pkt.data, bytes.data());
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    EXPECT_EQ(std::memcmp(pkt.data, bytes.data(), 4), 0);
    EXPECT_TRUE(padding_is_zero(pkt.data, 4));
    // The copy goes two levels deep: first the array of records, here, and then the bytes of each
    // record, in the next check.
    ASSERT_NE(pkt.side_data, &side);
    EXPECT_NE(pkt.side_data[0].data, side_bytes);
    EXPECT_EQ(pkt.side_data[0].size, 3);
    EXPECT_EQ(pkt.side_data[0].type, MX_PKT_DATA_NEW_EXTRADATA);
    EXPECT_TRUE(padding_is_zero(pkt.side_data[0].data, 3));

    // Owned now: a second dup changes nothing.
    uint8_t *owned = pkt.data;
    ASSERT_EQ(mx_dup_packet(&pkt), 0);
    EXPECT_EQ(pkt.data, owned);
    mx_free_packet(&pkt);
}

// The 4096 byte payload does not fit under the ceiling of 1024. After the failure the packet must
// not keep the borrowed pointer; the bytes themselves still belong to the vector.
TEST(Packet, DupFailureLeavesNoPayload)
{
    std::vector<uint8_t> bytes(4096, 1);
    MxPacket pkt = borrowed(bytes);
    mx_max_alloc(1024);
    EXPECT_EQ(mx_dup_packet(&pkt), MXERROR(ENOMEM));
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(pkt.data, nullptr);
    EXPECT_EQ(pkt.size, 0);
    EXPECT_EQ(pkt.side_data, nullptr);
}

TEST(PacketSideData, NewGetShrink)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 0), 0);
    uint8_t *pal = mx_packet_new_side_data(&pkt, MX_PKT_DATA_PALETTE, 1024);
    ASSERT_NE(pal, nullptr);
    EXPECT_TRUE(padding_is_zero(pal, 1024));
    uint8_t *a = mx_packet_new_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 8);
    // A second element of the same type is appended, not merged into the first, so the count
    // reaches 3. Lookup and shrinking then act on the first match, the one of 8 bytes.
    uint8_t *b = mx_packet_new_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pkt.side_data_elems, 3);

    int size = -1;
    EXPECT_EQ(mx_packet_get_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, &size), a); // first of the type
    EXPECT_EQ(size, 8);
    EXPECT_EQ(mx_packet_get_side_data(&pkt, MX_PKT_DATA_H263_MB_INFO, &size), nullptr);
    // The size pointer is optional and may be null.
    EXPECT_EQ(mx_packet_get_side_data(&pkt, MX_PKT_DATA_PALETTE, nullptr), pal);

    EXPECT_EQ(mx_packet_shrink_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 6), 0);
    mx_packet_get_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, &size);
    EXPECT_EQ(size, 6);
    // The limit is the current size, not the original allocation: after the shrink to 6, a request
    // for 7 counts as growth and is refused, though 8 bytes were allocated.
    EXPECT_EQ(mx_packet_shrink_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 7), MXERROR(ENOMEM));
    EXPECT_EQ(mx_packet_shrink_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, -1), MXERROR(EINVAL));
    // A missing type has its own code, so the three refusals (too large, negative, not found) can
    // be told apart.
    EXPECT_EQ(mx_packet_shrink_side_data(&pkt, MX_PKT_DATA_NEW_EXTRADATA, 0), MXERROR(ENOENT));
    mx_free_packet(&pkt);
    EXPECT_EQ(pkt.side_data, nullptr);
    EXPECT_EQ(pkt.side_data_elems, 0);
}

TEST(PacketSideData, RefusesSizesAndCountsThatDoNotFit)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 0), 0);
    // INT_MAX - 15 plus 16 bytes of padding is INT_MAX + 1, one more than an int can hold.
    EXPECT_EQ(mx_packet_new_side_data(&pkt, MX_PKT_DATA_PALETTE, INT_MAX - 15), nullptr);
    EXPECT_EQ(mx_packet_new_side_data(&pkt, MX_PKT_DATA_PALETTE, -1), nullptr);
    // Even at 12 bytes a record, one more element would need 178956971 * 12 = 2147483652 bytes,
    // which is past INT_MAX.
    pkt.side_data_elems = 178956970; // a count that may not grow (no array is touched)
    EXPECT_EQ(mx_packet_new_side_data(&pkt, MX_PKT_DATA_PALETTE, 1), nullptr);
    // Must be reset before the packet is freed; otherwise the destructor would walk that many
    // records of an array that does not exist.
    pkt.side_data_elems = 0;
    EXPECT_EQ(pkt.side_data, nullptr);
    mx_free_packet(&pkt);
}

// Pins the merged format byte by byte: 10 payload bytes, 12 side data bytes, a 4 byte size, a type
// byte and the 8 byte marker make 35. The size and type follow their data because splitting reads
// backwards from the end.
TEST(PacketMerge, LayoutOfOneElement)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 10), 0);
    for (int i = 0; i < 10; i++)
        pkt.data[i] = static_cast<uint8_t>(i);
    uint8_t *sd = mx_packet_new_side_data(&pkt, MX_PKT_DATA_PARAM_CHANGE, 12);
    ASSERT_NE(sd, nullptr);
    for (int i = 0; i < 12; i++)
        sd[i] = static_cast<uint8_t>(0xA0 + i);

    ASSERT_EQ(mx_packet_merge_side_data(&pkt), 1);
    ASSERT_EQ(pkt.size, 35);
    EXPECT_EQ(pkt.side_data_elems, 0);
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    std::vector<uint8_t> want;
    for (int i = 0; i < 10; i++)
        want.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 12; i++)
        want.push_back(static_cast<uint8_t>(0xA0 + i));
    // The size 12 is written with its high byte first. The type byte 0x82 is type 2 with the flag
    // 0x80, which tells the backward walk that no further element comes before this one.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x0C, 0x82})
        want.push_back(b);
    want.insert(want.end(), kMarker, kMarker + 8);
    EXPECT_EQ(std::vector<uint8_t>(pkt.data, pkt.data + pkt.size), want);
    EXPECT_TRUE(padding_is_zero(pkt.data, pkt.size));

    ASSERT_EQ(mx_packet_split_side_data(&pkt), 1);
    EXPECT_EQ(pkt.size, 10);
    ASSERT_EQ(pkt.side_data_elems, 1);
    EXPECT_EQ(pkt.side_data[0].type, MX_PKT_DATA_PARAM_CHANGE);
    ASSERT_EQ(pkt.side_data[0].size, 12);
    // The last byte written was 0xA0 + 11, which is 0xAB.
    EXPECT_EQ(pkt.side_data[0].data[11], 0xAB);
    mx_free_packet(&pkt);
}

TEST(PacketMerge, RoundTripKeepsOrderOfSeveralElements)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 3), 0);
    std::memcpy(pkt.data, "xyz", 3);
    // Includes an empty element, which still takes 5 bytes of size and type in the merged form.
    const int sizes[] = {0, 5, 1};
    const MxPacketSideDataType types[] = {MX_PKT_DATA_PALETTE, MX_PKT_DATA_NEW_EXTRADATA, MX_PKT_DATA_H263_MB_INFO};
    for (int i = 0; i < 3; i++) {
        uint8_t *p = mx_packet_new_side_data(&pkt, types[i], sizes[i]);
        ASSERT_NE(p, nullptr);
        // Gives each element its own fill character, '0', '1' or '2', so a mix-up of order is
        // visible after the split.
        std::memset(p, '0' + i, static_cast<size_t>(sizes[i]));
    }
    ASSERT_EQ(mx_packet_merge_side_data(&pkt), 1);
    // Each element costs its data plus 5 bytes, and the marker adds 8: 3 + 5 + 10 + 6 + 8 = 32.
    EXPECT_EQ(pkt.size, 3 + (0 + 5) + (5 + 5) + (1 + 5) + 8);
    EXPECT_EQ(mx_packet_merge_side_data(&pkt), 0); // nothing left to merge

    ASSERT_EQ(mx_packet_split_side_data(&pkt), 1);
    EXPECT_EQ(pkt.size, 3);
    ASSERT_EQ(pkt.side_data_elems, 3);
    // The element nearest the end (the first one of the original) comes back first.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pkt.side_data[i].type, types[i]);
        ASSERT_EQ(pkt.side_data[i].size, sizes[i]);
        // The empty element has no data byte to compare, only padding.
        if (sizes[i]) {
            EXPECT_EQ(pkt.side_data[i].data[0], '0' + i);
        }
    }
    EXPECT_EQ(mx_packet_split_side_data(&pkt), 0); // has side data already
    mx_free_packet(&pkt);
}

TEST(PacketMerge, BorrowedPacketMergesIntoOwnedCopy)
{
    std::vector<uint8_t> bytes = {1, 2};
    MxPacket pkt = borrowed(bytes);
    MxPacket owner;
    ASSERT_EQ(mx_new_packet(&owner, 0), 0);
    ASSERT_NE(mx_packet_new_side_data(&owner, MX_PKT_DATA_PALETTE, 4), nullptr);
    // Both packets now share one array, but only owner has a destructor. Merging pkt must read the
    // elements without freeing them.
    pkt.side_data = owner.side_data;
    pkt.side_data_elems = owner.side_data_elems;
    ASSERT_EQ(mx_packet_merge_side_data(&pkt), 1);
    // 2 payload bytes, 4 of side data, 5 of size and type and 8 of marker make 19, in a new buffer
    // that pkt owns.
    EXPECT_EQ(pkt.size, 2 + 4 + 5 + 8);
    EXPECT_EQ(bytes[0], 1);
    mx_free_packet(&pkt);
    mx_free_packet(&owner); // the borrowed elements still belong here
}

// Merged tails that a hostile source could send: each must be left alone.
struct HostileTail {
    // Also becomes the suffix of the test's name, so it must be unique and consist of letters,
    // digits and underscores.
    const char *name;
    std::vector<uint8_t> bytes; // the whole payload, marker included
};

std::vector<uint8_t> with_marker(std::vector<uint8_t> v)
{
    v.insert(v.end(), kMarker, kMarker + 8);
    return v;
}

class PacketSplitHostile : public ::testing::TestWithParam<HostileTail> {};

TEST_P(PacketSplitHostile, LeavesPacketUnchanged)
{
    std::vector<uint8_t> bytes = GetParam().bytes;
    // Adds zeroed padding behind the payload, while pkt.size below still counts only the original
    // bytes.
    bytes.resize(bytes.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = bytes.data();
    pkt.size = static_cast<int>(GetParam().bytes.size());
    // The snapshot includes the padding, so a write on either side of the payload's end is
    // noticed.
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(mx_packet_split_side_data(&pkt), 0);
    EXPECT_EQ(pkt.size, static_cast<int>(GetParam().bytes.size()));
    EXPECT_EQ(pkt.side_data, nullptr);
    EXPECT_EQ(bytes, before);
}

// In size_past_start only 3 bytes come before the size field that claims 4. In no_last_flag two
// empty elements use up all 10 bytes without a flag. In chain_before_start one empty element
// leaves a single byte, too few for another size and type. An empty element with marker needs 5 +
// 8 = 13 bytes, so twelve_bytes falls one short.
INSTANTIATE_TEST_SUITE_P(
    Tails, PacketSplitHostile,
    ::testing::Values(
        // size field larger than everything before it
        HostileTail{"size_past_start", with_marker({1, 2, 3, 0x00, 0x00, 0x00, 0x04, 0x80})},
        // size field with bit 31 set
        HostileTail{"size_negative", with_marker({1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFC, 0x80})},
        // a chain of sizes without the 0x80 type byte runs out of payload
        HostileTail{"no_last_flag", with_marker({0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01})},
        // the chain steps to just before the payload: must not read in front of it
        HostileTail{"chain_before_start", with_marker({0x00, 0x00, 0x00, 0x00, 0x00, 0x02})},
        HostileTail{"chain_to_size_max", with_marker({0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0})},
        // exactly 12 bytes: too short to hold an element and the marker
        HostileTail{"twelve_bytes", with_marker({0, 0, 0, 0})},
        // no marker at all
        HostileTail{"no_marker", {0, 0, 0, 0, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9}}),
    [](const ::testing::TestParamInfo<HostileTail> &info) { return std::string(info.param.name); });

TEST(PacketSplit, OnlyTheMarkedChainIsTaken)
{
    // Payload "P" followed by one element with a 0x80 flag: the element
    // chain ends there even though more bytes precede it.
    std::vector<uint8_t> bytes = with_marker({'P', 'Q', 0xEE, 0x00, 0x00, 0x00, 0x01, 0x81});
    bytes.resize(bytes.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = bytes.data();
    pkt.size = 16;
    ASSERT_EQ(mx_packet_split_side_data(&pkt), 1);
    // Of the 16 bytes, the marker takes 8, size and type 5 and the data 1, which leaves the 2
    // bytes P and Q. The type byte 0x81 without its flag is 1.
    EXPECT_EQ(pkt.size, 2);
    ASSERT_EQ(pkt.side_data_elems, 1);
    EXPECT_EQ(pkt.side_data[0].type, 1);
    EXPECT_EQ(pkt.side_data[0].data[0], 0xEE);
    // The payload is borrowed and destruct is null, so the test frees the side data created by the
    // split itself.
    for (int i = 0; i < pkt.side_data_elems; i++)
        mx_free(pkt.side_data[i].data);
    mx_free(pkt.side_data);
}

TEST(PacketSplit, RandomTailsNeverReadOutsideThePayload)
{
    // Each payload sits at the end of its own allocation with no padding, so
    // that ASan sees any read past either end.
    uint32_t seed = 12345;
    // A linear congruential generator whose unsigned product wraps modulo 2^32. The assignment
    // inside return stores the new state and hands it out, and the fixed start value makes each
    // run repeat the same payloads.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int split = 0;
    for (int round = 0; round < 5000; round++) {
        // Sizes run from 13 to 52; 13 is the smallest payload that can hold an empty element and
        // the marker.
        const int size = 13 + static_cast<int>(next() % 40);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (auto &b : bytes) {
            const uint32_t r = next() >> 24;
            // Values below 128 are folded to 0 to 7, which gives believable size bytes. The upper
            // half stays at 128 to 255 and so has bit 0x80, which can end a chain.
            b = static_cast<uint8_t>(r < 128 ? r % 8 : r); // small sizes are common
        }
        // Overwrites the last 8 bytes, so each round gets past the marker check and exercises the
        // walk over the sizes.
        std::memcpy(bytes.data() + size - 8, kMarker, 8);
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = bytes.data();
        pkt.size = size;
        const int ret = mx_packet_split_side_data(&pkt);
        ASSERT_GE(ret, 0) << "seed round " << round;
        if (ret) {
            split++;
            ASSERT_GE(pkt.size, 0);
            // Nothing may be lost or counted twice: the remaining payload, the marker and each
            // element's data with its 5 extra bytes must add up to the original size.
            int total = pkt.size + 8;
            for (int i = 0; i < pkt.side_data_elems; i++)
                total += pkt.side_data[i].size + 5;
            EXPECT_EQ(total, size);
            for (int i = 0; i < pkt.side_data_elems; i++)
                mx_free(pkt.side_data[i].data);
            mx_free(pkt.side_data);
        } else {
            EXPECT_EQ(pkt.size, size);
        }
    }
    // Guards the test itself: if no round had split, the checks in the successful branch would not
    // have run at all.
    EXPECT_GT(split, 0);
}

TEST(PacketMerge, RefusesMergedSizePastIntMax)
{
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 16), 0);
    // Forged element sizes: the merged size is computed before anything is
    // read, so the elements need not hold that many bytes.
    ASSERT_NE(mx_packet_new_side_data(&pkt, MX_PKT_DATA_PALETTE, 1), nullptr);
    // Payload 16, padding 16, size and type 5 and marker 8 add up to 45. With INT_MAX - 44 bytes
    // of side data the total is INT_MAX + 1.
    pkt.side_data[0].size = INT_MAX - 16 - 16 - 5 - 8 + 1;
    EXPECT_EQ(mx_packet_merge_side_data(&pkt), MXERROR(EINVAL));
    pkt.side_data[0].size = -4;
    EXPECT_EQ(mx_packet_merge_side_data(&pkt), MXERROR(EINVAL));
    // Restores the true size before the packet is freed.
    pkt.side_data[0].size = 1;
    EXPECT_EQ(pkt.size, 16);
    mx_free_packet(&pkt);
}

TEST(Subtitle, FreeReleasesRectanglesAndClears)
{
    MxSubtitle sub{};
    sub.num_rects = 2;
    // rects is an array of pointers, and each rectangle is a block of its own, so there are three
    // levels to release: the strings and planes, the rectangles and the array.
    sub.rects = static_cast<MxSubtitleRect **>(mx_mallocz(2 * sizeof(MxSubtitleRect *)));
    for (unsigned i = 0; i < 2; i++) {
        sub.rects[i] = static_cast<MxSubtitleRect *>(mx_mallocz(sizeof(MxSubtitleRect)));
        sub.rects[i]->pict.data[0] = static_cast<uint8_t *>(mx_malloc(16));
        sub.rects[i]->pict.data[1] = static_cast<uint8_t *>(mx_malloc(1024));
        sub.rects[i]->ass = mx_strdup("Dialogue: 0,0:00:00.00,0:00:01.00,hi\n");
    }
    // Only the second rectangle gets a text. In the first it stays null from the zeroed
    // allocation, so freeing has to cope with missing members.
    sub.rects[1]->text = mx_strdup("hi");
    // Set to a nonzero value so that the check for a cleared record means something.
    sub.end_display_time = 1000;
    mxsubtitle_free(&sub); // leaks show under the sanitizers
    EXPECT_EQ(sub.rects, nullptr);
    EXPECT_EQ(sub.num_rects, 0u);
    EXPECT_EQ(sub.end_display_time, 0u);
    // A null subtitle is accepted and does nothing.
    mxsubtitle_free(nullptr);
}

TEST(Subtitle, RectClassNamesItsOptions)
{
    const MxClass *cls = mxcodec_get_subtitle_rect_class();
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->class_name, "MxSubtitleRect");
    std::vector<std::string> names;
    // Copes with a class that has no option table, and otherwise stops at the row with a null
    // name.
    for (const MxOption *o = cls->options; o && o->name; o++)
        names.push_back(o->name);
    // Compares the whole list, so a missing, extra or reordered option fails.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "w", "h", "type", "forced"}));
}

} // namespace
