# Helpers shared by every folder.

set(TOLVAN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers)

function(tolvan_target_defaults target)
  target_compile_options(${target} PRIVATE ${TOLVAN_WARNINGS})
  # Only the project's own code: third-party headers come in as system
  # includes, whose warnings the compiler keeps to itself.
  if(TOLVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(TOLVAN_DEV)
    target_compile_definitions(${target} PUBLIC TOLVAN_DEV=1)
  endif()
endfunction()

# tolvan_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library tolvan_<name>, part of tolvan_program unless NOT_PROGRAM is given.
function(tolvan_library name)
  cmake_parse_arguments(ARG "NOT_PROGRAM" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tolvan_library(${name}): no SOURCES")
  endif()
  add_library(tolvan_${name} STATIC ${ARG_SOURCES})
  tolvan_target_defaults(tolvan_${name})
  target_link_libraries(tolvan_${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NOT_CORE)
    set_property(GLOBAL APPEND PROPERTY TOLVAN_PROGRAM_LIBS tolvan_${name})
  endif()
endfunction()

# tolvan_test(<name> LABEL unit|integration|e2e SOURCES <files...> DEPS <targets...>
#             [TIMEOUT <seconds>] [SPLIT])
# One GoogleTest executable registered as one CTest test with its label (with
# SPLIT: one CTest test per test suite of its sources, <name>.<suite>). Its
# main makes the environment hermetic (tests/support/hermetic): a private HOME
# and XDG folders, no display and no session bus of the desktop.
function(tolvan_test name)
  cmake_parse_arguments(ARG "SPLIT" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tolvan_test(${name}): no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tolvan_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock tolvan_hermetic_main)
  if(ARG_SPLIT)
    # One entry per test suite of the sources (<name>.<suite>), each with its
    # own time budget; a suite that runs no test fails rather than passing empty.
    set(suites)
    foreach(source IN LISTS ARG_SOURCES)
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${source} lines REGEX "^TEST(_F)?\\([A-Za-z0-9_]+,")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    foreach(suite IN LISTS suites)
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      set_tests_properties(${name}.${suite} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
        FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_${ARG_LABEL} ${name})
endfunction()

# tolvan_check_listed(<base> <folders...>): fails the configure when a folder
# one or two levels under <base> (relative to the current source folder)
# holds a CMakeLists.txt that <folders> leaves out. The lists are explicit so
# that a missing folder fails loudly; this keeps a new one from being
# silently left unbuilt.
function(tolvan_check_listed base)
  get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR}/${base} ABSOLUTE)
  file(GLOB found RELATIVE ${root} ${root}/*/CMakeLists.txt ${root}/*/*/CMakeLists.txt)
  foreach(list_file IN LISTS found)
    get_filename_component(folder ${list_file} DIRECTORY)
    # A listed folder's own sub-folders are its business.
    get_filename_component(parent ${folder} DIRECTORY)
    if(folder IN_LIST ARGN OR (parent AND parent IN_LIST ARGN))
      continue()
    endif()
    message(FATAL_ERROR "${root}/${folder} has a CMakeLists.txt that no list names: "
      "add the folder to the list in ${CMAKE_CURRENT_LIST_FILE}")
  endforeach()
endfunction()

# tolvan_suite_dropped(<suite> <reason>): <suite> is not registered because a
# tool or library it needs is missing (<reason>). A warning on a developer's
# machine; under CI=true the configure fails, so that a machine without the
# tool cannot pass by running less. Each drop is also listed in
# <build>/dropped-suites.txt, which `make test`'s summary shows as a skip.
function(tolvan_suite_dropped suite reason)
  file(APPEND ${PROJECT_BINARY_DIR}/dropped-suites.txt "${suite}: not registered, ${reason}\n")
  if("$ENV{CI}")
    message(FATAL_ERROR "${reason}: ${suite} is not registered, and CI=true runs every suite "
      "(scripts/install-deps.sh installs what it needs)")
  endif()
  message(WARNING "${reason}: ${suite} is not registered")
endfunction()
