#!/bin/sh
# Builds the demuxer fuzz targets with clang and libFuzzer in a separate
# build tree (only the libraries they need), then fuzzes each for a few
# seconds from the seed corpus, always from the same random seed. A missing
# clang fails the test: the install script brings it.
set -eu
src=$1
build=$2
corpus=$3
seconds=${KORVID_FUZZ_SECONDS:-4}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ is missing: install clang with scripts/install-deps.sh"
    exit 1
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
flags="-O1 -fsanitize=fuzzer-no-link"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DKORVID_SANITIZE=ON -DKORVID_FUZZ=libfuzzer -DKORVID_TESTS=OFF -DKORVID_BENCH=OFF >"$build.log" 2>&1 ||
        { cat "$build.log"; exit 1; }
fi
cmake --build "$build" --target fuzz_wav fuzz_avi fuzz_mp3 fuzz_matroska fuzz_matroska_remux fuzz_graphparse fuzz_http \
    fuzz_image2pipe fuzz_img2_pattern fuzz_mpegts_mux fuzz_mov_mux \
    fuzz_libvpx_dec fuzz_libopenjpeg_dec fuzz_libvorbis_dec fuzz_libspeex_dec fuzz_libopencore_amrnb_dec \
    fuzz_libopencore_amrwb_dec fuzz_libgsm_dec fuzz_libgsm_ms_dec -j "$(nproc)" >>"$build.log" 2>&1 ||
    { tail -50 "$build.log"; exit 1; }

for fmt in wav avi mp3 matroska matroska_remux graphparse http image2pipe img2_pattern mpegts_mux mov_mux libvpx_dec libopenjpeg_dec \
    libvorbis_dec libspeex_dec libopencore_amrnb_dec libopencore_amrwb_dec libgsm_dec libgsm_ms_dec; do
    work="$build/corpus-$fmt"
    rm -rf "$work"
    mkdir -p "$work"
    # A target named format_purpose takes the seeds of its format; targets
    # without a generated corpus take their kept inputs.
    seeds="$corpus/${fmt%%_*}"
    [ -d "$seeds" ] || seeds="$src/tests/fuzz/regress/$fmt"
    cp "$seeds"/* "$work"/
    # An element-identifier dictionary where the format has one.
    dict=""
    if [ -f "$src/fuzz/${fmt%%_*}.dict" ]; then dict="-dict=$src/fuzz/${fmt%%_*}.dict"; fi
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "$build/fuzz/fuzz_$fmt" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/" \
        -print_final_stats=1 $dict "$work" 2>"$build/fuzz_$fmt.log" ||
        { tail -60 "$build/fuzz_$fmt.log"; exit 1; }
    grep -E "stat::number_of_executed_units|Done" "$build/fuzz_$fmt.log" || true
done
