#!/usr/bin/env bash
# Installs every Debian package Korvid needs to build, test and benchmark.
# Idempotent: packages already present are left alone. Uses sudo when not root.
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config git python3
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the framework links
  zlib1g-dev libbz2-dev libx264-dev libvpx-dev libxvidcore-dev libtheora-dev
  libopenjp2-7-dev libogg-dev libvorbis-dev libspeex-dev libopencore-amrnb-dev
  libopencore-amrwb-dev libvo-amrwbenc-dev libvo-aacenc-dev libgsm1-dev libmodplug-dev
  # independent references and checkers used by the tests
  libssl-dev
  # an H.264 decoder of its own, for the x264 wrapper tests
  libopenh264-dev
  openssl
  libtbb-dev
  coreutils
  mkvtoolnix
  mediainfo
  sox
  vpx-tools
  libopenjp2-tools
  vorbis-tools
  # the Speex, GSM and AAC references of the audio wrapper tests
  speex
  libgsm-tools
  faad
  lame
  id3v2
  mpg123
  mp3val
  python3-mutagen
  gstreamer1.0-tools
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
  # gst-discoverer-1.0, which reads Matroska files written by the tool
  gstreamer1.0-plugins-base-apps
  # transport stream checkers
  tshark
  tstools
  # /usr/bin/time for the peak memory of the whole-command benchmarks (bench/cli)
  time
  # the numpy models of the resampler and the scaler, and the resampler benchmark reference
  python3-numpy
  libsoxr-dev
  python3-pil
  # the scaler benchmark references
  libzimg-dev
  libyuv-dev
  # LZO1X-compressed Matroska test laces are written with liblzo2
  liblzo2-dev
  # FLAC test streams for Matroska stream copy
  flac
  # the peers of the network protocol tests
  lighttpd
  tinyproxy
  socat
  # pictures for the image sequence tests
  netpbm
  libopenjp2-tools
  imagemagick
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # the manifest check of the Smooth Streaming cases; node runs the npm
  # readers of tests/cli/node
  libxml2-utils
  nodejs
  # libtheora's example encoder and decoder; module players of their own
  libtheora-bin
  openmpt123
  xmp
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages are present"
else
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm readers of the end-to-end cases, at the versions of the lock file
# (tests/cli/node/node_modules).
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/cli/node"
(cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
