# Outside libraries. Configure asks only for what a target links: the
# libraries of the framework below, the tests and benchmarks for their own
# references. The build configuration line (see KorvidLibrary.cmake) names
# exactly the outside libraries that a framework library links: a wrapper
# adds its korvid_find_module line here and its target to the LINK list of
# its library, and the line follows.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set_property(GLOBAL PROPERTY KORVID_OUTSIDE_TARGETS "")

# Records the configure flag of an imported target; targets keep the order
# of their first record, which is the order of the configuration line.
function(korvid_record_flag target flag)
  set_property(TARGET ${target} PROPERTY KORVID_CONFIGURE_FLAG ${flag})
  get_property(known GLOBAL PROPERTY KORVID_OUTSIDE_TARGETS)
  if(NOT target IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY KORVID_OUTSIDE_TARGETS ${target})
  endif()
endfunction()

# korvid_find_module(<PREFIX> FLAG <configure flag> MODULES <pkg-config modules>)
# Finds the modules once, as the imported target PkgConfig::<PREFIX>.
function(korvid_find_module prefix)
  cmake_parse_arguments(A "" "FLAG" "MODULES" ${ARGN})
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${A_MODULES})
  endif()
  korvid_record_flag(PkgConfig::${prefix} ${A_FLAG})
endfunction()

# korvid_find_plain_library(<NAME> FLAG <configure flag> LIBRARY <name>
#                           HEADER <file> [PATH_SUFFIXES <dirs>])
# For libraries that ship no pkg-config file on Debian (bzip2, xvidcore,
# gsm): the imported target Korvid::<NAME>.
function(korvid_find_plain_library name)
  cmake_parse_arguments(A "" "FLAG;LIBRARY;HEADER" "PATH_SUFFIXES" ${ARGN})
  if(NOT TARGET Korvid::${name})
    find_library(${name}_LIBRARY NAMES ${A_LIBRARY} REQUIRED)
    find_path(${name}_INCLUDE_DIR ${A_HEADER} PATH_SUFFIXES ${A_PATH_SUFFIXES} REQUIRED)
    add_library(Korvid::${name} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Korvid::${name} PROPERTIES IMPORTED_LOCATION "${${name}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
  endif()
  korvid_record_flag(Korvid::${name} ${A_FLAG})
endfunction()

# Linked by the framework libraries.
korvid_find_module(ZLIB FLAG --enable-zlib MODULES zlib)
korvid_find_module(OPENJPEG FLAG --enable-libopenjpeg MODULES libopenjp2)
korvid_find_module(THEORA FLAG --enable-libtheora MODULES theoraenc)
korvid_find_module(VPX FLAG --enable-libvpx MODULES vpx)
korvid_find_module(X264 FLAG --enable-libx264 MODULES x264)
korvid_find_plain_library(bz2 FLAG --enable-bzlib LIBRARY bz2 HEADER bzlib.h)
korvid_find_plain_library(xvidcore FLAG --enable-libxvid LIBRARY xvidcore HEADER xvid.h)
# The audio codec wrappers.
korvid_find_plain_library(GSM FLAG --enable-libgsm LIBRARY gsm HEADER gsm.h)
korvid_find_module(AMRNB FLAG --enable-libopencore-amrnb MODULES opencore-amrnb)
korvid_find_module(AMRWB FLAG --enable-libopencore-amrwb MODULES opencore-amrwb)
korvid_find_module(SPEEX FLAG --enable-libspeex MODULES speex)
korvid_find_module(VOAACENC FLAG --enable-libvo-aacenc MODULES vo-aacenc)
korvid_find_module(AMRWBENC FLAG --enable-libvo-amrwbenc MODULES vo-amrwbenc)
korvid_find_module(VORBIS FLAG --enable-libvorbis MODULES vorbis vorbisenc)
# The module demuxer.
korvid_find_module(MODPLUG FLAG --enable-libmodplug MODULES libmodplug)

if(KORVID_TESTS)
  find_package(GTest REQUIRED)
  find_package(OpenSSL REQUIRED)   # reference digests and ciphers
  # The independent H.264 decoder that checks the x264 wrapper's streams.
  korvid_find_module(OPENH264 FLAG --enable-libopenh264 MODULES openh264)
  # libtheora's own decoder, which checks the Theora wrapper's packets.
  korvid_find_module(THEORADEC FLAG --enable-libtheora MODULES theoradec)
endif()
if(KORVID_BENCH)
  find_package(benchmark REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
