# zstd, as two targets every consumer links whatever the build:
#   zstd_decoder  decompression, for the format library (and so every program)
#   zstd_encoder  compression too, for mkinstall (native builds only)
#
# Native builds take Debian's libzstd (libzstd-dev) through pkg-config. Debian
# builds no zstd for mingw, so the cross builds compile the decoder into a
# static library from the source of Debian's libzstd package, which
# scripts/deps fetches into build/sources/zstd.

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  add_library(zstd_decoder INTERFACE)
  target_link_libraries(zstd_decoder INTERFACE PkgConfig::LIBZSTD)
  add_library(zstd_encoder INTERFACE)
  target_link_libraries(zstd_encoder INTERFACE PkgConfig::LIBZSTD)
  return()
endif()

set(ZSTD_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/sources/zstd
  CACHE PATH "zstd's source tree (Debian's libzstd source package), from which the cross builds compile the decoder")
if(NOT EXISTS ${ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(FATAL_ERROR "zstd's source is not at ZSTD_SOURCE_DIR (${ZSTD_SOURCE_DIR}): "
    "run `bash scripts/deps`, which fetches Debian's libzstd source package into build/sources/zstd")
endif()

# Which libzstd source the stub's decoder comes from: a shipped stub is only
# rebuilt byte for byte from the same one.
if(EXISTS ${ZSTD_SOURCE_DIR}/debian/changelog)
  file(STRINGS ${ZSTD_SOURCE_DIR}/debian/changelog ZSTD_CHANGELOG_TOP LIMIT_COUNT 1)
  string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*" "\\1" ZSTD_DEBIAN_VERSION "${ZSTD_CHANGELOG_TOP}")
  message(STATUS "zstd decoder: Debian libzstd ${ZSTD_DEBIAN_VERSION} source (${ZSTD_SOURCE_DIR})")
endif()

# The decoder's own files only: no legacy frame formats, no dictionary
# builder, no threads, no compressor.
set(ZSTD_DECODER_SOURCES
  common/debug.c common/entropy_common.c common/error_private.c common/fse_decompress.c
  common/xxhash.c common/zstd_common.c
  decompress/huf_decompress.c decompress/zstd_ddict.c decompress/zstd_decompress.c
  decompress/zstd_decompress_block.c)
list(TRANSFORM ZSTD_DECODER_SOURCES PREPEND ${ZSTD_SOURCE_DIR}/lib/)

add_library(zstd_decoder STATIC ${ZSTD_DECODER_SOURCES})
target_include_directories(zstd_decoder SYSTEM PUBLIC ${ZSTD_SOURCE_DIR}/lib)
# The assembly Huffman loop is written for ELF and Mach-O only.
target_compile_definitions(zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM=1)
# Made for speed even in the size-optimised builds: decompression is most of
# the installer's work. Its sources are not ours to keep free of warnings, so
# none of them fails a -Werror build. Its source path stays out of the image
# (it may lie outside the tree, or be reached through a link).
file(REAL_PATH ${ZSTD_SOURCE_DIR} ZSTD_SOURCE_REAL_DIR)
target_compile_options(zstd_decoder PRIVATE -O2 -w
  -ffile-prefix-map=${ZSTD_SOURCE_DIR}/=zstd/ -ffile-prefix-map=${ZSTD_SOURCE_REAL_DIR}/=zstd/)
