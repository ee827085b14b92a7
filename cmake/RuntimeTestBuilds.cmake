# lumora_runtime_test_build(<target> DEPLOYMENT <object library>
#                           [VERSION <major.minor.patch>] [DEFINITIONS <definition>...])
#   A test build of zk-lumora-runtime: the program's own wiring with the
#   stand-ins of tests/integration/runtime_variant_main.cpp, the deployment
#   values of <object library> (see lumora_deployment_variant), the build's
#   version or VERSION (see lumora_build_info_variant), and the test switches
#   of that main given as DEFINITIONS. Never installed: only the tests and
#   benchmarks run it.
function(lumora_runtime_test_build target)
  cmake_parse_arguments(ARG "" "DEPLOYMENT;VERSION" "DEFINITIONS" ${ARGN})
  if(NOT ARG_DEPLOYMENT)
    message(FATAL_ERROR "lumora_runtime_test_build(${target}): DEPLOYMENT is required")
  endif()
  add_executable(${target} "${PROJECT_SOURCE_DIR}/tests/integration/runtime_variant_main.cpp")
  set(_version_object)
  if(ARG_VERSION)
    lumora_build_info_variant(${target}_build_info VERSION "${ARG_VERSION}")
    set(_version_object ${target}_build_info)
  endif()
  target_link_libraries(${target} PRIVATE
    ${ARG_DEPLOYMENT} ${_version_object} lumora::entry_dispatch lumora::entry_runtime_body lumora::entry_service
    lumora::app_composition lumora::app_app lumora::foundation_logger lumora::privileged_operations
    lumora::platform_service_manager lumora_warnings)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
endfunction()
