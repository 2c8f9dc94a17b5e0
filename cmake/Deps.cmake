# Every third-party library the project links, as imported targets named pilsar::<lib>.
find_package(PkgConfig REQUIRED)

function(pilsar_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(pilsar::${name} ALIAS PkgConfig::${name})
endfunction()

pilsar_pkg(sodium libsodium)
# The picture decoders, and the logging they reach, are in the fuzz build too.
pilsar_pkg(webp libwebp libwebpdemux libwebpmux)
pilsar_pkg(png libpng16)
pilsar_pkg(jpeg libjpeg)
pilsar_pkg(gif libgif)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

if(NOT PILSAR_FUZZ)
  pilsar_pkg(ngtcp2 libngtcp2 libngtcp2_crypto_gnutls)
  pilsar_pkg(gnutls gnutls)
  pilsar_pkg(curl libcurl)
  pilsar_pkg(opus opus)
  pilsar_pkg(alsa alsa)
  pilsar_pkg(speexdsp speexdsp)
  pilsar_pkg(secret libsecret-1)
  pilsar_pkg(sdl2 sdl2)
  pilsar_pkg(cairo cairo)
  pilsar_pkg(pango pangocairo pangoft2 fontconfig)
  pilsar_pkg(x11 x11 xtst)
  pilsar_pkg(gio gio-2.0)
  find_package(nlohmann_json REQUIRED)
  find_package(tomlplusplus REQUIRED)
  find_package(Threads REQUIRED)

  # Standalone asio, header-only.
  add_library(pilsar_asio INTERFACE)
  # Without ASIO_DISABLE_STD_ALIGNED_ALLOC, asio picks aligned_alloc or operator new
  # depending on which std header came first, so translation units disagree on how
  # coroutine frames are freed (the sanitizer build reports the mismatch).
  target_compile_definitions(pilsar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(pilsar_asio INTERFACE Threads::Threads)
  add_library(pilsar::asio ALIAS pilsar_asio)

  # stb single-header libraries; each user defines the *_IMPLEMENTATION macros in one file.
  add_library(pilsar_stb INTERFACE)
  target_include_directories(pilsar_stb SYSTEM INTERFACE /usr/include/stb)
  add_library(pilsar::stb ALIAS pilsar_stb)

  if(PILSAR_TESTS OR PILSAR_BENCH)
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
  endif()
endif()
