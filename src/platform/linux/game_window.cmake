if(TARGET PkgConfig::X11)
  target_link_libraries(tolvan_platform_game_window PRIVATE PkgConfig::X11)
  target_compile_definitions(tolvan_platform_game_window PRIVATE TOLVAN_HAVE_X11=1)
endif()
