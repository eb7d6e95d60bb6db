pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tolvan_platform_idle_time PUBLIC PkgConfig::XSS PkgConfig::X11 PkgConfig::GIO)
# GLib's headers use casts our warnings flag.
target_compile_options(tolvan_platform_idle_time PRIVATE -Wno-old-style-cast -Wno-cast-align)
