#!/usr/bin/env bash
# Installs what is missing, builds Korvid in release mode and runs a real
# conversion with the new tool. Its input is built in: a filter graph's test
# pictures and a 440 Hz tone (the "graph" input), so no media file is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KORVID_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVID_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

out="$build/quickstart"
mkdir -p "$out"
"$build/korvid" -y -f graph -i testsrc=duration=5 -f graph -i "aevalsrc=sin(440*2*PI*t):d=5" \
    -c:v rawvideo -c:a pcm_s16le "$out/out.avi"
"$build/korvid" -y -i "$out/out.avi" -c:v libx264 -crf 23 -c:a libvorbis -metadata title="Korvid quick start" \
    "$out/out.mkv"
echo "quickstart: wrote $out/out.avi (raw video and PCM) and $out/out.mkv (H.264 and Vorbis)"
