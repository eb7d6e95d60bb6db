# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# fmt is compiled into the program (its header-only target): Debian 12 and
# 13 name its shared library differently (libfmt9, libfmt10), and one
# package serves both.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Unicode case mapping for the texts the core upper-cases: GLib, which the
# desktop shell links anyway, rather than ICU, whose library name changes
# with every Debian release.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XSS REQUIRED IMPORTED_TARGET xscrnsaver)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# GModule's flags export every symbol of the program to the libraries it
# loads, which no plug-in of ours needs: the launcher's 5,888 dynamic symbols
# then sat first in every symbol lookup of GTK's and WebKit's libraries at
# start-up (its loader took 26.8 M cycles, 24.9 M without them).
foreach(gtk_module IN ITEMS GTK WEBKIT APPINDICATOR LIBNOTIFY)
  get_target_property(gtk_link_options PkgConfig::${gtk_module} INTERFACE_LINK_OPTIONS)
  if(gtk_link_options)
    list(REMOVE_ITEM gtk_link_options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::${gtk_module} PROPERTIES INTERFACE_LINK_OPTIONS "${gtk_link_options}")
  endif()
endforeach()

if(TOLVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The fake servers of tests/support. cpp-httplib is built as a shared
  # library on Debian; its flags enable OpenSSL.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  # The end-to-end tests type on the virtual display through the X server's
  # test extension; without it they are not registered (they say so).
  pkg_check_modules(XTST IMPORTED_TARGET xtst)
endif()
