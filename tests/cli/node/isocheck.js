#!/usr/bin/env node
// Reads an ISO base media file with two independent parsers and prints what
// they found as JSON, for the end-to-end cases:
//  - mp4box (GPAC's reader in JavaScript): every sample of every track
//    (size, dts, cts, sync flag, file offset) and the Smooth Streaming
//    time and look-ahead boxes of each track fragment;
//  - codem-isoboxer: the box tree (top-level boxes with offsets, mfhd, tfhd,
//    trun, tfra, mfro, trex, mvhd).
// Usage: isocheck.js FILE
'use strict';

const fs = require('fs');
const path = require('path');

// Resolved from this folder's node_modules, wherever the script is run from.
const local = require('module').createRequire(path.join(__dirname, 'package.json'));

function need(name) {
    try {
        return local(name);
    } catch (e) {
        process.stderr.write(`npm package '${name}' is missing (scripts/install-deps.sh runs npm ci in tests/cli/node)\n`);
        process.exit(2);
    }
}

const MP4Box = need('mp4box');
const ISOBoxer = need('codem-isoboxer');

const file = process.argv[2];
const bytes = fs.readFileSync(file);
const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

// ---- mp4box: samples ----
function mp4boxSamples() {
    const mp4 = MP4Box.createFile();
    let info = null;
    const samples = {};
    mp4.onError = (e) => { throw new Error('mp4box: ' + e); };
    mp4.onReady = (i) => {
        info = i;
        for (const t of i.tracks) {
            samples[t.id] = [];
            mp4.setExtractionOptions(t.id, null, { nbSamples: 1 << 30 });
        }
        mp4.start();
    };
    mp4.onSamples = (id, user, list) => {
        for (const s of list)
            samples[id].push([s.size, s.dts, s.cts, s.is_sync ? 1 : 0, s.offset]);
    };
    const buf = ab.slice(0);
    buf.fileStart = 0;
    mp4.appendBuffer(buf);
    mp4.flush();
    const uuids = [];
    for (const moof of mp4.moofs || []) {
        for (const traf of moof.trafs || []) {
            const entry = { track: traf.tfhd ? traf.tfhd.track_id : null, tfxd: null, tfrf: null };
            for (const b of traf.boxes || []) {
                if (b.box_name === 'TfxdBox')
                    entry.tfxd = [Number(b.absolute_time), Number(b.duration)];
                if (b.box_name === 'TfrfBox')
                    entry.tfrf = b.entries.map((e) => [Number(e.absolute_time), Number(e.absolute_duration)]);
            }
            uuids.push(entry);
        }
    }
    const tracks = info ? info.tracks.map((t) => ({ id: t.id, timescale: t.timescale, codec: t.codec,
                                                   nb_samples: t.nb_samples })) : [];
    return { tracks, samples, uuids, fragmented: info ? !!info.isFragmented : false };
}

// ---- codem-isoboxer: boxes ----
function hex(arr) {
    return Array.from(arr || [], (b) => b.toString(16).padStart(2, '0')).join('');
}

function isoBoxes() {
    const f = ISOBoxer.parseBuffer(ab);
    const top = f.boxes.map((b) => ({ type: b.type, offset: b._offset, size: b.size,
                                      usertype: b.type === 'uuid' ? hex(b.usertype) : undefined }));
    const moofs = f.fetchAll('moof').map((m) => ({
        offset: m._offset,
        size: m.size,
        sequence: m.boxes.find((b) => b.type === 'mfhd').sequence_number,
        trafs: m.boxes.filter((b) => b.type === 'traf').map((t) => {
            const tfhd = t.boxes.find((b) => b.type === 'tfhd');
            const trun = t.boxes.find((b) => b.type === 'trun');
            return {
                tfhd: { flags: tfhd.flags, track_ID: tfhd.track_ID, base_data_offset: tfhd.base_data_offset,
                        default_sample_duration: tfhd.default_sample_duration,
                        default_sample_size: tfhd.default_sample_size,
                        default_sample_flags: tfhd.default_sample_flags },
                trun: { flags: trun.flags, sample_count: trun.sample_count, data_offset: trun.data_offset,
                        first_sample_flags: trun.first_sample_flags,
                        samples: trun.samples.map((s) => [s.sample_duration, s.sample_size, s.sample_flags,
                                                          s.sample_composition_time_offset]) },
                children: t.boxes.map((b) => (b.type === 'uuid' ? 'uuid:' + hex(b.usertype) : b.type)),
            };
        }),
    }));
    const tfra = f.fetchAll('tfra').map((t) => ({ track_ID: t.track_ID, version: t.version,
                                                 entries: t.entries.map((e) => [e.time, e.moof_offset,
                                                                                e.traf_number, e.trun_number,
                                                                                e.sample_number]) }));
    const mfro = f.fetchAll('mfro').map((m) => m.mfra_size !== undefined ? m.mfra_size : m.size);
    const trex = f.fetchAll('trex').map((t) => [t.track_ID, t.default_sample_description_index,
                                                t.default_sample_duration, t.default_sample_size,
                                                t.default_sample_flags]);
    const mvhd = f.fetch('mvhd');
    const tkhd = f.fetchAll('tkhd').map((t) => [t.track_ID, t.version]);
    const mdhd = f.fetchAll('mdhd').map((m) => [m.timescale, m.version]);
    return { top, moofs, tfra, mfro, trex, tkhd, mdhd,
             mvhd: mvhd ? { next_track_ID: mvhd.next_track_ID, timescale: mvhd.timescale } : null };
}

const out = { mp4box: mp4boxSamples(), iso: isoBoxes() };
process.stdout.write(JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? Number(v) : v)));
