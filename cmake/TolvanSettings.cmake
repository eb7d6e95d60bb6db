# Deployment settings shared by every folder. Dev builds point at the demo
# backend's host names; a release build must be given the real ones.
if(TOLVAN_DEV)
  set(_host_default "api.tolvan.test")
  set(_dl_default "dl.tolvan.test")
else()
  set(_host_default "")
  set(_dl_default "")
endif()
set(TOLVAN_SERVICE_HOST "${_host_default}" CACHE STRING "Service host (API, sign-in, realtime)")
set(TOLVAN_DOWNLOAD_HOST "${_dl_default}" CACHE STRING "Download host")
if(NOT TOLVAN_DEV AND (TOLVAN_SERVICE_HOST STREQUAL "" OR TOLVAN_DOWNLOAD_HOST STREQUAL ""))
  message(FATAL_ERROR "A release build needs TOLVAN_SERVICE_HOST and TOLVAN_DOWNLOAD_HOST")
endif()

# Dev builds: the version number the demo backend's "next version" of the
# launcher carries (the same sources linked under this number).
if(TOLVAN_DEV)
  math(EXPR _next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(TOLVAN_DEMO_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_next_patch}")
endif()
