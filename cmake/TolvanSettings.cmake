# Every compiled-in setting: its cache variable, its dev default, its release
# check, and the one header it is generated into (config/build_settings.hpp,
# through the tolvan_build_settings target). Dev builds point at the demo
# backend and trust the test PKI's keys; a release build (TOLVAN_DEV=OFF)
# must be given the hosts, pins and keys, and never trusts the demo ones.
# The version alone is a compile definition (src/app_config/version.cpp).

function(tolvan_release_needs var hint)
  if(NOT TOLVAN_DEV AND "${${var}}" STREQUAL "")
    message(FATAL_ERROR "A release build needs -D${var}=${hint}")
  endif()
endfunction()

# Where the services live.
if(TOLVAN_DEV)
  set(_host_default "api.tolvan.test")
  set(_dl_default "dl.tolvan.test")
else()
  set(_host_default "")
  set(_dl_default "")
endif()
set(TOLVAN_SERVICE_HOST "${_host_default}" CACHE STRING "Service host (API, sign-in, realtime)")
set(TOLVAN_DOWNLOAD_HOST "${_dl_default}" CACHE STRING "Download host")
tolvan_release_needs(TOLVAN_SERVICE_HOST "<the service host>")
tolvan_release_needs(TOLVAN_DOWNLOAD_HOST "<the download host>")
set(TOLVAN_SERVICE_PORT "443" CACHE STRING "Backend HTTPS port")
set(TOLVAN_OAUTH_CLIENT_ID "7f6c2a9e-3b1d-4c8e-9a55-2d0e6b4f1c37" CACHE STRING "OAuth client identifier")
set(TOLVAN_TENANT_CHANNELS "vellmoor:stable,quorral:stable" CACHE STRING "Default tenant games and channels")
set(TOLVAN_DISCORD_APP_ID "1180000000000000001" CACHE STRING "Discord application id (19 digits)")
set(TOLVAN_FIRST_TENANT_DOMAIN "vellmoor.test" CACHE STRING "Server domain of the first tenant (game server names)")
set(TOLVAN_ADOPTIUM_URL "https://api.adoptium.net" CACHE STRING "Java runtime source (https)")
# The hosts the page's content-security policy lets in besides the services.
set(TOLVAN_CDN_HOST "cdn.tolvan.example" CACHE STRING "CDN host")
set(TOLVAN_FONT_STYLE_HOST "fonts.googleapis.com" CACHE STRING "Web-font stylesheet host")
set(TOLVAN_FONT_FILE_HOST "fonts.gstatic.com" CACHE STRING "Web-font file host")
set(TOLVAN_VIDEO_HOST "www.youtube.com" CACHE STRING "Video embedding host")
set(TOLVAN_VIDEO_NOCOOKIE_HOST "www.youtube-nocookie.com" CACHE STRING "Video embedding host without cookies")

# The minisign public key every launcher package must verify against (base64 of
# the key file). Dev builds trust the demo key kept with the test PKI.
set(_demo_update_pub ${PROJECT_SOURCE_DIR}/tests/support/test_pki/demo_update.pub)
execute_process(COMMAND base64 -w0 ${_demo_update_pub}
  OUTPUT_VARIABLE _demo_updater_key OUTPUT_STRIP_TRAILING_WHITESPACE)
if(TOLVAN_DEV)
  set(_updater_key_default "${_demo_updater_key}")
else()
  set(_updater_key_default "")
endif()
set(TOLVAN_UPDATER_PUBKEY "${_updater_key_default}" CACHE STRING "Launcher update signing key (minisign, base64)")
# A dev build never wants an empty key (an older configure could have cached one).
if(TOLVAN_DEV AND TOLVAN_UPDATER_PUBKEY STREQUAL "")
  set(TOLVAN_UPDATER_PUBKEY "${_updater_key_default}" CACHE STRING "Launcher update signing key (minisign, base64)" FORCE)
endif()
tolvan_release_needs(TOLVAN_UPDATER_PUBKEY "<the minisign public key line, or the key file in base64>")
if(NOT TOLVAN_DEV)
  # The key is given either as its key line or as the whole file in base64.
  file(STRINGS ${_demo_update_pub} _demo_lines)
  list(GET _demo_lines 1 _demo_key_line)
  if(TOLVAN_UPDATER_PUBKEY STREQUAL _demo_updater_key OR TOLVAN_UPDATER_PUBKEY STREQUAL _demo_key_line)
    message(FATAL_ERROR "A release build never trusts the demo update key: give TOLVAN_UPDATER_PUBKEY the release key")
  endif()
endif()

# The manifest- and mod-signing keys: no build trusts a key fetched from the
# server. Dev builds default to the public halves of the keys the test
# fixtures derive from fixed seeds (tests/support/fixtures/signing.hpp).
set(TOLVAN_MANIFEST_SIGNING_KEY "" CACHE STRING
  "Ed25519 manifest-signing public key, 44 characters of standard base64 (required in release builds)")
set(TOLVAN_MOD_SIGNING_KEY "" CACHE STRING
  "Ed25519 mod-signing public key, 44 characters of standard base64 (required in release builds)")
tolvan_release_needs(TOLVAN_MANIFEST_SIGNING_KEY "<base64 Ed25519 public key>")
tolvan_release_needs(TOLVAN_MOD_SIGNING_KEY "<base64 Ed25519 public key>")
set(_manifest_signing_key "${TOLVAN_MANIFEST_SIGNING_KEY}")
set(_mod_signing_key "${TOLVAN_MOD_SIGNING_KEY}")
if(TOLVAN_DEV AND _manifest_signing_key STREQUAL "")
  set(_manifest_signing_key "ZSEM8oWcPuRlpsCFmShpnRSFtGQMqvF/ScWBqzfw2K8=")
endif()
if(TOLVAN_DEV AND _mod_signing_key STREQUAL "")
  set(_mod_signing_key "gAD5plapZI3CIrzQfVAbMIH8i1T6stHxYeN5Q+XbKfo=")
endif()
if(NOT _manifest_signing_key MATCHES "^[A-Za-z0-9+/]+=*$" OR NOT _mod_signing_key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TOLVAN_MANIFEST_SIGNING_KEY, TOLVAN_MOD_SIGNING_KEY: a signing key is standard base64")
endif()

# The SPKI pins of the service hosts; dev builds with the tests pin the test
# PKI's keys instead (src/wiring).
set(TOLVAN_SPKI_PINS "" CACHE STRING "Release builds: comma-separated SPKI SHA-256 pins (base64) of the service hosts")
tolvan_release_needs(TOLVAN_SPKI_PINS "<comma-separated base64 SPKI SHA-256 pins>")

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/config/build_settings.hpp @ONLY CONTENT [=[
#pragma once

// Generated by CMake from cmake/TolvanSettings.cmake (cache values).

#include <cstdint>

namespace tolvan::config::build {
inline constexpr const char* kServiceHost = "@TOLVAN_SERVICE_HOST@";
inline constexpr const char* kDownloadHost = "@TOLVAN_DOWNLOAD_HOST@";
inline constexpr std::uint16_t kServicePort = @TOLVAN_SERVICE_PORT@;
inline constexpr const char* kOAuthClientId = "@TOLVAN_OAUTH_CLIENT_ID@";
inline constexpr const char* kTenantChannels = "@TOLVAN_TENANT_CHANNELS@";
inline constexpr const char* kDiscordAppId = "@TOLVAN_DISCORD_APP_ID@";
inline constexpr const char* kFirstTenantDomain = "@TOLVAN_FIRST_TENANT_DOMAIN@";
inline constexpr const char* kAdoptiumUrl = "@TOLVAN_ADOPTIUM_URL@";
inline constexpr const char* kCdnHost = "@TOLVAN_CDN_HOST@";
inline constexpr const char* kFontStyleHost = "@TOLVAN_FONT_STYLE_HOST@";
inline constexpr const char* kFontFileHost = "@TOLVAN_FONT_FILE_HOST@";
inline constexpr const char* kVideoHost = "@TOLVAN_VIDEO_HOST@";
inline constexpr const char* kVideoNoCookieHost = "@TOLVAN_VIDEO_NOCOOKIE_HOST@";
inline constexpr const char* kUpdaterPublicKey = "@TOLVAN_UPDATER_PUBKEY@";
inline constexpr const char* kManifestSigningKey = "@_manifest_signing_key@";
inline constexpr const char* kModSigningKey = "@_mod_signing_key@";
inline constexpr const char* kSpkiPins = "@TOLVAN_SPKI_PINS@";
}  // namespace tolvan::config::build
]=])
add_library(tolvan_build_settings INTERFACE)
target_include_directories(tolvan_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Dev builds: the version number the demo backend's "next version" of the
# launcher carries (the same sources linked under this number).
if(TOLVAN_DEV)
  math(EXPR _next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(TOLVAN_DEMO_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_next_patch}")
endif()
