# Precompiled headers for the library headers that nearly every translation
# unit parses: the standard library, fmt and nlohmann json, and GoogleTest
# for the test programs; parsing them alone takes seconds per unit. Asio and Beast stay out: their headers define objects
# whose initialisers call into foundation_asio, so every program would have
# to link it.
#
# Two headers are made once per build tree and reused by every target
# (REUSE_FROM): lumora_pch for the component libraries (-fPIC) and
# lumora_pch_test for the test programs (-fPIE; GCC refuses a header made
# with the other setting). A header is only valid with the same compiler
# options, so sources with options of their own (set_source_files_properties
# COMPILE_OPTIONS) are left out (lumora_apply_pch), and so are the few in
# LUMORA_PCH_SKIP.
#
# ccache: the header enters every hash, so it must come from the cache
# itself to keep later hits; ccache caches it when its sloppiness has
# pch_defines and time_macros (include_file_mtime and include_file_ctime
# let it use the header made a moment ago in direct mode). The compiler
# launcher gets these added to the configured sloppiness.
#
# Off by default and in every preset: measured with GCC 12 on ten typical
# translation units of the CI build (libraries and tests, small and large),
# compiling with the header took more processor time than without it in sum
# (user + system time 242 s against 225 s), and saved some only in a few
# large units: loading the header of about 120 MB costs 2 to 3 s of system
# time per unit, about what the parsing it saves is worth. It is kept as a switch for compilers or
# machines where that balance differs; the whole tree has not been built
# with it, so a source may need to join LUMORA_PCH_SKIP.
option(LUMORA_PCH "Precompile the heavy library headers (standard library, fmt, json, GoogleTest)" OFF)

set(LUMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stop_token>
  <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>)
set(LUMORA_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# Sources compiled without the header (paths below src/): with it GCC 12
# inlines the string concatenations of these differently and reports its
# known false -Warray-bounds positive in basic_string's operator+.
set(LUMORA_PCH_SKIP
  desktop/x11_geometry/x_error.cpp
  desktop/robot/uinput.cpp)

if(LUMORA_PCH)
  get_filename_component(_launcher_name "${CMAKE_CXX_COMPILER_LAUNCHER}" NAME)
  if(_launcher_name STREQUAL "ccache")
    execute_process(COMMAND "${CMAKE_CXX_COMPILER_LAUNCHER}" --get-config sloppiness
      OUTPUT_VARIABLE _sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "," ";" _sloppiness "${_sloppiness}")
    list(APPEND _sloppiness pch_defines time_macros include_file_mtime include_file_ctime)
    list(REMOVE_DUPLICATES _sloppiness)
    list(REMOVE_ITEM _sloppiness "")
    string(REPLACE ";" "," _sloppiness "${_sloppiness}")
    # A normal variable over the cache entry: targets made from here on
    # start ccache with the sloppiness the precompiled headers need.
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=${_sloppiness};${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()

  set(_pch_deps fmt::fmt nlohmann_json::nlohmann_json lumora_warnings)
  add_library(lumora_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/pch/pch_library.cpp")
  target_link_libraries(lumora_pch PRIVATE ${_pch_deps})
  target_precompile_headers(lumora_pch PRIVATE ${LUMORA_PCH_HEADERS})
  if(LUMORA_BUILD_TESTS)
    add_executable(lumora_pch_test EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/pch/pch_test.cpp")
    target_link_libraries(lumora_pch_test PRIVATE ${_pch_deps} GTest::gmock)
    target_precompile_headers(lumora_pch_test PRIVATE ${LUMORA_PCH_HEADERS} ${LUMORA_PCH_TEST_HEADERS})
  endif()
endif()

# Gives every component library and every GoogleTest program under `dir`
# (recursively) the precompiled header of its kind.
function(lumora_apply_pch dir)
  if(NOT LUMORA_PCH)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^lumora_" AND NOT target MATCHES "^lumora_pch")
      set(from lumora_pch)
    elseif(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::" AND TARGET lumora_pch_test)
      set(from lumora_pch_test)
    else()
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${from})
    get_target_property(sources ${target} SOURCES)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${dir}")
    foreach(source IN LISTS sources)
      # Relative source paths would be taken from the top directory here.
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
      get_source_file_property(options "${path}" DIRECTORY "${dir}" COMPILE_OPTIONS)
      if(options OR "${rel}/${source}" IN_LIST LUMORA_PCH_SKIP)
        set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    lumora_apply_pch("${subdir}")
  endforeach()
endfunction()
