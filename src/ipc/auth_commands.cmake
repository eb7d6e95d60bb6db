# The sign-in, API proxy, link and terms-of-use command bodies; they need the
# backend client and the sign-in library.
if(TARGET tolvan_ipc AND TARGET tolvan_auth)
  target_sources(tolvan_ipc PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/auth_commands.cpp ${CMAKE_CURRENT_LIST_DIR}/api_proxy.cpp ${CMAKE_CURRENT_LIST_DIR}/chat_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/licence_commands.cpp ${CMAKE_CURRENT_LIST_DIR}/open_url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tenant_channel_arg.cpp)
  target_link_libraries(tolvan_ipc PUBLIC tolvan_auth tolvan_api tolvan_platform_url_opener
    tolvan_platform_file_ops OpenSSL::Crypto PkgConfig::SODIUM)
endif()
