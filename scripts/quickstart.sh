#!/usr/bin/env bash
# Installs what is missing, builds Korvid in release mode, and converts the
# built-in sample input with the freshly built tool: 44.1 kHz 16-bit WAV to
# 48 kHz 32-bit float in Matroska, through the resampler.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KORVID_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVID_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

sample="$build/sample.wav"
out="$build/sample.mka"
python3 scripts/make_sample.py "$sample"
"$build/korvid" -y -i "$sample" -ar 48000 -c:a pcm_f32le -metadata title="Korvid sample" "$out"
echo "quickstart: converted $sample to $out"
