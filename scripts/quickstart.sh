#!/usr/bin/env bash
# Installs what is missing, builds Korvid in release mode, and converts the
# built-in sample input with the freshly built tool.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KORVID_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVID_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

sample="$build/sample.wav"
out="$build/sample.mka"
python3 scripts/make_sample.py "$sample"
"$build/korvid" -y -i "$sample" -c copy -metadata title="Korvid sample" "$out"
echo "quickstart: converted $sample to $out"
