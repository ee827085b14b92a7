# lumora_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One component = one static library lumora_<name>, alias lumora::<name>,
#   where <name> is "<area>_<component>" after its folder src/<area>/<component>
#   (checked here), so that two areas never share a target name.
#   Its code lives in the namespace of the same name, lumora::<area>::<component>,
#   with its own sub-namespaces (detail, video, rtp ...) nested beneath it
#   (scripts/check_includes.py checks it). The exceptions:
#   - foundation/base is in lumora itself: Result, Status and Error are the
#     vocabulary of the whole codebase;
#   - a component named like its area (app/app, mediadevices/mediadevices,
#     webserver/webserver) uses lumora::<area>;
#   - a block that only forward-declares another component's classes opens
#     that component's namespace.
#   Headers are included as "<area>/<component>/<file>.hpp" from src/.
#   A component without sources becomes an INTERFACE library.
function(lumora_expected_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" expected "${rel}")
  set(${out} "${expected}" PARENT_SCOPE)
endfunction()

function(lumora_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  lumora_expected_name(expected)
  if(NOT name STREQUAL expected)
    message(FATAL_ERROR "component in src/${expected} must be named ${expected}, not ${name}")
  endif()
  set(target lumora_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} lumora_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(lumora::${name} ALIAS ${target})
endfunction()

# lumora_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [X11] [WAYLAND])
#   A GoogleTest executable registered with ctest. The first label is the
#   area's folder name, taken from the directory when not given. X11 adds the
#   label "x11" and the shared Xvfb fixture (see src/testing/xvfb). WAYLAND
#   adds the label "wayland" and the shared compositors (see
#   src/testing/fake_wayland_compositor), one test at a time.
function(lumora_test name)
  if(NOT LUMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "X11;WAYLAND" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "/.*" "" area "${rel}")
    set(ARG_LABELS ${area})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(extra)
  if(ARG_X11)
    list(APPEND ARG_LABELS x11)
    list(APPEND ARG_DEPS lumora::testing_xvfb)
    set(extra FIXTURES_REQUIRED xvfb ENVIRONMENT "LUMORA_XVFB_DIR=${CMAKE_BINARY_DIR}/xvfb")
  endif()
  if(ARG_WAYLAND)
    list(APPEND ARG_LABELS wayland)
    # One compositor serves them all, and its clipboard is one: the tests
    # take turns.
    set(extra FIXTURES_REQUIRED wayland RESOURCE_LOCK wayland_clipboard ENVIRONMENT
              "LUMORA_WAYLAND_DIR=${CMAKE_BINARY_DIR}/wayland")
  endif()
  set(target ${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main lumora_warnings)
  # gtest_discover_tests splits a list value into separate properties, so
  # the test cases carry the first label and the directory adds the rest
  # (a directory's labels reach every test registered in it).
  list(GET ARG_LABELS 0 first_label)
  list(REMOVE_AT ARG_LABELS 0)
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${first_label}" TIMEOUT ${ARG_TIMEOUT} ${extra}
    DISCOVERY_TIMEOUT 60)
endfunction()
