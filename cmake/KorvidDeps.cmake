# Outside libraries, found through pkg-config and exposed as PkgConfig::<NAME>
# imported targets. Every one is required: the install script brings them all.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(THEORA REQUIRED IMPORTED_TARGET theoraenc theoradec)
pkg_check_modules(OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(VORBIS REQUIRED IMPORTED_TARGET vorbis vorbisenc)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
pkg_check_modules(AMRNB REQUIRED IMPORTED_TARGET opencore-amrnb)
pkg_check_modules(AMRWB REQUIRED IMPORTED_TARGET opencore-amrwb)
pkg_check_modules(VOAMRWBENC REQUIRED IMPORTED_TARGET vo-amrwbenc)
pkg_check_modules(VOAACENC REQUIRED IMPORTED_TARGET vo-aacenc)
pkg_check_modules(MODPLUG REQUIRED IMPORTED_TARGET libmodplug)

# Libraries that ship no pkg-config file on Debian.
find_library(BZ2_LIBRARY NAMES bz2 REQUIRED)
find_path(BZ2_INCLUDE_DIR bzlib.h REQUIRED)
add_library(Korvid::bz2 UNKNOWN IMPORTED)
set_target_properties(Korvid::bz2 PROPERTIES IMPORTED_LOCATION "${BZ2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${BZ2_INCLUDE_DIR}")

find_library(XVID_LIBRARY NAMES xvidcore REQUIRED)
find_path(XVID_INCLUDE_DIR xvid.h REQUIRED)
add_library(Korvid::xvid UNKNOWN IMPORTED)
set_target_properties(Korvid::xvid PROPERTIES IMPORTED_LOCATION "${XVID_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${XVID_INCLUDE_DIR}")

find_library(GSM_LIBRARY NAMES gsm REQUIRED)
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm REQUIRED)
add_library(Korvid::gsm UNKNOWN IMPORTED)
set_target_properties(Korvid::gsm PROPERTIES IMPORTED_LOCATION "${GSM_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${GSM_INCLUDE_DIR}")

if(KORVID_TESTS)
  find_package(GTest REQUIRED)
  find_package(OpenSSL REQUIRED)   # reference digests and ciphers in tests only
endif()
if(KORVID_BENCH)
  find_package(benchmark REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
