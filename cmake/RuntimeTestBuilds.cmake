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

# The builds of an update of the runtime as a service, for its end-to-end
# test and its downtime benchmark: the test build, a newer one, and a newer
# one that never marks the update healthy, all reading their releases from
# the test cloud's HTTPS server at a fixed address of a private network
# namespace and giving the post-restart guard a short limit (settings of
# these test builds only). Made once, whoever asks first; the deployment of
# the test cloud's address with them when it is not there yet.
set(LUMORA_TEST_CLOUD_ADDRESS "192.0.2.1")
set(LUMORA_TEST_CLOUD_PORT 18480)
set(LUMORA_TEST_CLOUD_HTTPS_PORT 18443)
set(LUMORA_TEST_UPDATE_GUARD_SECONDS 30)
math(EXPR _lumora_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(LUMORA_TEST_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_lumora_next_patch}")
function(lumora_runtime_update_builds)
  if(TARGET zk-lumora-runtime-update-test)
    return()
  endif()
  if(NOT TARGET zk_lumora_runtime_test_deployment)
    lumora_deployment_variant(zk_lumora_runtime_test_deployment
      RESTFUL_API_URL "http://${LUMORA_TEST_CLOUD_ADDRESS}:${LUMORA_TEST_CLOUD_PORT}/"
      MQTT_BROKER_NAME "${LUMORA_TEST_CLOUD_ADDRESS}")
  endif()
  set(_switches
    LUMORA_TEST_RELEASE_API_URL="https://${LUMORA_TEST_CLOUD_ADDRESS}:${LUMORA_TEST_CLOUD_HTTPS_PORT}/v48817/63"
    LUMORA_TEST_UPDATE_GUARD_SECONDS=${LUMORA_TEST_UPDATE_GUARD_SECONDS})
  lumora_runtime_test_build(zk-lumora-runtime-update-test DEPLOYMENT zk_lumora_runtime_test_deployment
    DEFINITIONS ${_switches})
  lumora_runtime_test_build(zk-lumora-runtime-update-test-next DEPLOYMENT zk_lumora_runtime_test_deployment
    VERSION "${LUMORA_TEST_NEXT_VERSION}" DEFINITIONS ${_switches})
  lumora_runtime_test_build(zk-lumora-runtime-update-test-unhealthy DEPLOYMENT zk_lumora_runtime_test_deployment
    VERSION "${LUMORA_TEST_NEXT_VERSION}" DEFINITIONS ${_switches} LUMORA_TEST_NEVER_HEALTHY)
endfunction()
