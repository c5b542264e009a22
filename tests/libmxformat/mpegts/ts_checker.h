// An independent reader of the transport streams the tests write: packet
// sync, continuity counters, PSI sections with their CRC-32/MPEG-2 (a
// bitwise implementation of its own), PCRs, and PES packets reassembled per
// PID (ISO/IEC 13818-1 2.4.3, 2.4.4, ETSI EN 300 468 5.2.3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// Parses a transport stream held in memory into one TsInfo that tests compare with what they
// muxed. check_ts walks the packets in order and sends payload either to per-PID section buffers,
// whose finished sections go through this CRC, or to per-PID open PES packets. The PAT has to come
// before the PMT, because it names the PID the PMT is on, and the PMT before the PCRs that are to
// be linked to PES starts. A wrong file size ends the check at once; after other faults the walk
// goes on and error keeps the first one.
inline uint32_t crc32_mpeg2(const uint8_t *p, size_t n)
{
    // There is no final inversion, so running the loop over data followed by its own big-endian
    // CRC leaves 0. finish_section tests for that 0 instead of extracting the stored value.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

struct TsSection {
    int pid = 0;
    size_t packet = 0; // index of the packet that started it
    std::vector<uint8_t> bytes;
    bool crc_ok = false;
    // Returns -1 for an empty section because 0 is a real table id, that of the PAT.
    int table_id() const { return bytes.empty() ? -1 : bytes[0]; }
};

// While the packet is open, payload collects raw bytes with the PES header in front; close_pes
// reads the header fields from them once the packet has ended.
struct TsPes {
    int pid = 0;
    size_t packet = 0;
    int stream_id = 0;
    int length = 0; // PES_packet_length
    int flags = 0;  // the second flags byte (PTS_DTS_flags ...)
    bool data_alignment = false;
    // In 90 kHz ticks, -1 when absent. A packet with a PTS alone leaves dts at -1; pts is not
    // copied into it.
    int64_t pts = -1, dts = -1;
    int64_t pcr_at_start = -1; // the last PCR of the PCR PID before or at the start
    bool random_access = false;
    std::vector<uint8_t> payload;
};

struct TsPcr {
    size_t packet = 0;
    uint64_t byte = 0; // offset of the packet's 188 bytes in the file
    int64_t value = 0; // 27 MHz
    int pid = 0;
    bool pcr_only = false;
};

// pid_of_packet has an entry for null packets too, so the packet indexes in the other records can
// be used on it. pes is in order of completion, so packets of different PIDs may stand out of
// their start order.
struct TsInfo {
    std::string error; // first structural fault, empty when none
    size_t packets = 0;
    size_t null_packets = 0;
    std::vector<int> pid_of_packet;
    std::vector<uint32_t> arrival; // m2ts timestamps
    std::vector<TsSection> sections;
    std::vector<TsPes> pes;
    std::vector<TsPcr> pcrs;

    // PAT / PMT / SDT contents of the first sections.
    int tsid = -1, pmt_pid = -1, service_id = -1, pcr_pid = -1, onid = -1;
    std::string provider, service;
    struct Es {
        int type = 0, pid = 0;
        std::vector<uint8_t> descriptors;
    };
    std::vector<Es> es;

    // The pointers refer into pes and hold only while this TsInfo lives and pes is not changed.
    std::vector<const TsPes *> pes_of(int pid) const
    {
        std::vector<const TsPes *> out;
        for (const TsPes &p : pes)
            if (p.pid == pid)
                out.push_back(&p);
        return out;
    }
    std::vector<uint8_t> es_bytes(int pid) const
    {
        std::vector<uint8_t> out;
        for (const TsPes &p : pes)
            if (p.pid == pid)
                out.insert(out.end(), p.payload.begin(), p.payload.end());
        return out;
    }
};

// Joins the 3, 15 and 15 bit pieces of a 33-bit timestamp and drops the marker bits unchecked. For
// 21 00 05 BF 21 the parts are 2 << 15 = 65536, 191 << 7 = 24448 and 16, together 90000, one
// second.
inline int64_t read_ts(const uint8_t *p)
{
    return (static_cast<int64_t>(p[0] >> 1 & 7) << 30) | (static_cast<int64_t>(p[1]) << 22) |
           (static_cast<int64_t>(p[2] >> 1) << 15) | (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1);
}

inline TsInfo check_ts(const std::vector<uint8_t> &file, bool m2ts = false)
{
    TsInfo info;
    const size_t unit = m2ts ? 192 : 188;
    if (file.size() % unit) {
        info.error = "size not a multiple of the packet size";
        return info;
    }
    std::map<int, int> cc;
    std::map<int, std::vector<uint8_t>> section_buf;
    std::map<int, size_t> section_start;
    std::map<int, TsPes> open_pes;
    int64_t last_pcr = -1;
    auto fail = [&](const std::string &e) {
        if (info.error.empty())
            info.error = e + " at packet " + std::to_string(info.packets);
    };
    // Cuts as many complete sections from the buffer as it holds. The length field counts the
    // bytes after itself, so 0x00D in it means 3 + 13 = 16 bytes in total.
    auto finish_section = [&](int pid) {
        std::vector<uint8_t> &b = section_buf[pid];
        while (b.size() >= 3 && b[0] != 0xFF) {
            const size_t len = 3 + ((b[1] & 0x0F) << 8 | b[2]);
            // The rest comes in a later packet; the bytes stay buffered for the next call.
            if (b.size() < len)
                return;
            TsSection s;
            s.pid = pid;
            s.packet = section_start[pid];
            s.bytes.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
            s.crc_ok = len >= 4 && crc32_mpeg2(s.bytes.data(), len) == 0;
            if (!s.crc_ok)
                fail("bad CRC on pid " + std::to_string(pid));
            info.sections.push_back(s);
            b.erase(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
        }
        // 0xFF where a table id would stand is stuffing up to the end of the packet.
        if (!b.empty() && b[0] == 0xFF)
            b.clear();
    };
    auto close_pes = [&](int pid) {
        auto it = open_pes.find(pid);
        if (it == open_pes.end())
            return;
        // The entry leaves the map before the checks, so a malformed packet is not left open
        // either.
        TsPes p = std::move(it->second);
        open_pes.erase(it);
        const std::vector<uint8_t> &raw = p.payload;
        // Nine bytes are the fixed part: start code, stream id, length, two flag bytes and the
        // header data length.
        if (raw.size() < 9 || raw[0] || raw[1] || raw[2] != 1) {
            fail("PES without start code on pid " + std::to_string(pid));
            return;
        }
        p.stream_id = raw[3];
        p.length = raw[4] << 8 | raw[5];
        p.data_alignment = raw[6] & 0x04;
        p.flags = raw[7];
        const size_t hlen = raw[8];
        if ((raw[7] & 0x80) && hlen >= 5)
            p.pts = read_ts(&raw[9]);
        if ((raw[7] & 0xC0) == 0xC0 && hlen >= 10)
            p.dts = read_ts(&raw[14]);
        // The length counts what follows the first 6 bytes, so 100 needs 106 raw bytes. Zero means
        // an unbounded packet and is not checked.
        if (p.length && static_cast<size_t>(p.length) + 6 != raw.size())
            fail("PES_packet_length " + std::to_string(p.length) + " for " + std::to_string(raw.size() - 6) +
                 " bytes on pid " + std::to_string(pid));
        p.payload.assign(raw.begin() + 9 + static_cast<ptrdiff_t>(hlen), raw.end());
        info.pes.push_back(std::move(p));
    };

    for (size_t off = 0; off < file.size(); off += unit) {
        const uint8_t *pkt = file.data() + off;
        if (m2ts) {
            info.arrival.push_back(static_cast<uint32_t>(pkt[0] << 24 | pkt[1] << 16 | pkt[2] << 8 | pkt[3]));
            pkt += 4;
        }
        if (pkt[0] != 0x47)
            fail("lost sync");
        const int pid = (pkt[1] & 0x1F) << 8 | pkt[2];
        const bool pusi = pkt[1] & 0x40;
        const int afc = pkt[3] >> 4 & 3;
        const int counter = pkt[3] & 15;
        info.pid_of_packet.push_back(pid);
        if (pid == 0x1FFF) {
            info.null_packets++;
            info.packets++;
            continue;
        }
        // The counter steps, modulo 16, on packets with payload only; 15 is followed by 0. A
        // packet without payload has to repeat the last value.
        if (afc & 1) {
            auto it = cc.find(pid);
            if (it != cc.end() && ((it->second + 1) & 15) != counter)
                fail("continuity jump on pid " + std::to_string(pid));
            cc[pid] = counter;
        } else if (cc.count(pid) && cc[pid] != counter) {
            fail("adaptation-only packet changed the counter on pid " + std::to_string(pid));
        }
        size_t pos = 4;
        bool random_access = false;
        if (afc & 2) {
            const size_t af_len = pkt[4];
            // 4 header bytes, the length byte and 183 more fill the packet. With payload the limit
            // is 182, which leaves at least one byte for it.
            if (af_len > 183 || ((afc & 1) && af_len > 182))
                fail("adaptation field too long");
            // A length of 0 is a single stuffing byte, with no flags byte after it.
            if (af_len > 0) {
                random_access = pkt[5] & 0x40;
                if (pkt[5] & 0x10) {
                    const uint8_t *q = pkt + 6;
                    // 33 bits of base at 90 kHz and 9 bits of extension at 27 MHz. A base of 90000
                    // with extension 0 gives 27000000, one second.
                    const int64_t base = (static_cast<int64_t>(q[0]) << 25) | (q[1] << 17) | (q[2] << 9) | (q[3] << 1) |
                                         (q[4] >> 7);
                    const int64_t ext = (q[4] & 1) << 8 | q[5];
                    if ((q[4] & 0x7E) != 0x7E)
                        fail("PCR reserved bits");
                    TsPcr pcr;
                    pcr.packet = info.packets;
                    pcr.byte = off + (m2ts ? 4 : 0);
                    pcr.value = base * 300 + ext;
                    pcr.pid = pid;
                    pcr.pcr_only = !(afc & 1);
                    info.pcrs.push_back(pcr);
                    // pcr_pid is -1 until the PMT has been read, so earlier PCRs are listed but do
                    // not set last_pcr.
                    if (pid == info.pcr_pid)
                        last_pcr = pcr.value;
                }
            }
            pos = 5 + af_len;
        }
        info.packets++;
        if (!(afc & 1) || pos >= 188)
            continue;
        // pmt_pid comes from the PAT. Until that is parsed, packets on the PMT's PID would be
        // taken for PES data.
        const bool psi = pid == 0 || pid == 0x11 || pid == info.pmt_pid;
        if (psi) {
            size_t p = pos;
            if (pusi) {
                p += 1 + pkt[pos];
                section_buf[pid].clear();
                // The packet is already counted here, so its index is one less.
                section_start[pid] = info.packets - 1;
            }
            if (p < 188)
                section_buf[pid].insert(section_buf[pid].end(), pkt + p, pkt + 188);
            const size_t before = info.sections.size();
            finish_section(pid);
            for (size_t i = before; i < info.sections.size(); i++) {
                const std::vector<uint8_t> &s = info.sections[i].bytes;
                const size_t end = s.size() - 4;
                // A negative field means that this table has not been seen yet, so repeated tables
                // change nothing.
                if (s[0] == 0x00 && info.tsid < 0) {
                    info.tsid = s[3] << 8 | s[4];
                    info.service_id = s[8] << 8 | s[9];
                    info.pmt_pid = (s[10] & 0x1F) << 8 | s[11];
                } else if (s[0] == 0x02 && info.pcr_pid < 0) {
                    info.pcr_pid = (s[8] & 0x1F) << 8 | s[9];
                    // Stream entries start after the 12 fixed bytes and the program descriptors,
                    // and end before the 4 CRC bytes.
                    size_t q = 12 + ((s[10] & 0x0F) << 8 | s[11]);
                    while (q + 5 <= end) {
                        TsInfo::Es e;
                        e.type = s[q];
                        e.pid = (s[q + 1] & 0x1F) << 8 | s[q + 2];
                        const size_t dl = (s[q + 3] & 0x0F) << 8 | s[q + 4];
                        e.descriptors.assign(s.begin() + static_cast<ptrdiff_t>(q + 5),
                                             s.begin() + static_cast<ptrdiff_t>(std::min(end, q + 5 + dl)));
                        info.es.push_back(e);
                        q += 5 + dl;
                    }
                } else if (s[0] == 0x42 && info.onid < 0) {
                    info.onid = s[8] << 8 | s[9];
                    const size_t q = 11;
                    if (q + 5 < end && s[q + 5] == 0x48) {
                        // Skips tag and length, so d points at the service type, followed by two
                        // strings with a length byte each: provider, then service name.
                        const uint8_t *d = &s[q + 7];
                        const size_t pl = d[1];
                        info.provider.assign(reinterpret_cast<const char *>(d + 2), pl);
                        const size_t sl = d[2 + pl];
                        info.service.assign(reinterpret_cast<const char *>(d + 3 + pl), sl);
                    }
                }
            }
            continue;
        }
        if (pusi) {
            close_pes(pid);
            TsPes p;
            p.pid = pid;
            p.packet = info.packets - 1;
            p.random_access = random_access;
            p.pcr_at_start = last_pcr;
            open_pes[pid] = p;
        }
        auto it = open_pes.find(pid);
        if (it == open_pes.end()) {
            fail("payload before a PES start on pid " + std::to_string(pid));
            continue;
        }
        it->second.payload.insert(it->second.payload.end(), pkt + pos, pkt + 188);
    }
    // close_pes erases from open_pes, which would invalidate a loop running over the map itself,
    // so the PIDs are copied first.
    std::vector<int> pids;
    for (const auto &[pid, p] : open_pes)
        pids.push_back(pid);
    for (int pid : pids)
        close_pes(pid);
    return info;
}

} // namespace kvtest
