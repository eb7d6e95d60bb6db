target_link_libraries(tolvan_platform_idle_time PUBLIC PkgConfig::XSS PkgConfig::X11)
