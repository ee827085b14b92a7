# Values that belong to the deployment rather than to the source: the cloud
# endpoints and the application secret. They are fixed when the program is
# built and never read from the setup file or the environment. Tests that run
# the real executables against the test cloud configure them to addresses of
# their own.
set(LUMORA_RESTFUL_API_URL "https://api.zk-lumora.invalid/" CACHE STRING
  "HTTPS base URL of the cloud REST API (path \"/\")")
set(LUMORA_MQTT_BROKER_NAME "mqtt.zk-lumora.invalid" CACHE STRING
  "Host name of the cloud MQTT broker")
set(LUMORA_SIGNAL_SERVER_URL "wss://signal.zk-lumora.invalid" CACHE STRING
  "Default secure WebSocket URL of the cloud signalling server")
set(LUMORA_STUN_SERVER_URL "stun:stun.zk-lumora.invalid:5349" CACHE STRING
  "Default STUN URL of the cloud STUN server")
set(LUMORA_TURN_SERVER_URL "turn:turn.zk-lumora.invalid:5349" CACHE STRING
  "Default TURN URL of the cloud TURN server")
set(LUMORA_RELEASE_SERVER_URL "https://releases.zk-lumora.invalid" CACHE STRING
  "HTTPS base URL of the release server; the updater appends \"/v48817/63\", the platform and the channel folder")
set(LUMORA_APP_SECRET "zklumora9" CACHE STRING
  "Application secret (9 characters) sent at device login and registration")
string(LENGTH "${LUMORA_APP_SECRET}" _lumora_secret_len)
if(NOT _lumora_secret_len EQUAL 9)
  message(FATAL_ERROR "LUMORA_APP_SECRET must be exactly 9 characters")
endif()
# The administrator password that older single-password databases shipped
# with. The access control still recognises it, to force its change.
set(LUMORA_LEGACY_DEFAULT_PASSWORD "trovk" CACHE STRING
  "Factory-default administrator password of older databases, forced to change when still in use")
set(LUMORA_PACKAGE "zk-lumora-runtime" CACHE STRING "Module path recorded in the build")

# lumora_deployment_variant(<target> [RESTFUL_API_URL <url>] [MQTT_BROKER_NAME <name>]
#                           [SIGNAL_SERVER_URL <url>] [STUN_SERVER_URL <url>]
#                           [TURN_SERVER_URL <url>] [APP_SECRET <text>])
#   An OBJECT library with the deployment values of one test program: the
#   values given, the build's for the rest. Linked into an executable, its
#   object is part of the link before any static library, so the deployment
#   object inside lumora::foundation_setup is never pulled in and the program carries
#   these values instead. Never installed: only test programs use it.
function(lumora_deployment_variant target)
  set(_keys RESTFUL_API_URL MQTT_BROKER_NAME SIGNAL_SERVER_URL STUN_SERVER_URL TURN_SERVER_URL APP_SECRET)
  cmake_parse_arguments(ARG "" "${_keys}" "" ${ARGN})
  foreach(_var IN LISTS _keys)
    if(DEFINED ARG_${_var})
      set(_value "${ARG_${_var}}")
    else()
      set(_value "${LUMORA_${_var}}")
    endif()
    # The same escaping as the build's own deployment source.
    string(REPLACE "\\" "\\\\" _value "${_value}")
    string(REPLACE "\"" "\\\"" _value "${_value}")
    string(REPLACE "\n" "\\n" _value "${_value}")
    set(LUMORA_SETUP_${_var} "${_value}")
  endforeach()
  set(_source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/foundation/setup/deployment.cpp.in" "${_source}" @ONLY)
  add_library(${target} OBJECT "${_source}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE lumora_warnings)
endfunction()

# The update key: the RSA public key (PEM, X.509 public-key encoding, at
# least 2048 bits) that every release artifact's signature must verify
# with. Read here, when the build is configured. A build that names no key
# gets a key pair generated once in its own build tree; its private half
# (update-key/private.pem) signs the releases that the tests make.
set(LUMORA_UPDATE_PUBLIC_KEY_FILE "" CACHE FILEPATH
  "PEM file of the update public key; empty: a key generated in the build tree")
if(LUMORA_UPDATE_PUBLIC_KEY_FILE)
  set(_lumora_update_key "${LUMORA_UPDATE_PUBLIC_KEY_FILE}")
  unset(LUMORA_UPDATE_PRIVATE_KEY_FILE)
else()
  set(_lumora_key_dir "${CMAKE_BINARY_DIR}/update-key")
  set(LUMORA_UPDATE_PRIVATE_KEY_FILE "${_lumora_key_dir}/private.pem")
  set(_lumora_update_key "${_lumora_key_dir}/public.pem")
  if(NOT EXISTS "${_lumora_update_key}")
    find_program(LUMORA_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${_lumora_key_dir}")
    execute_process(
      COMMAND "${LUMORA_OPENSSL}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096
              -out "${LUMORA_UPDATE_PRIVATE_KEY_FILE}"
      RESULT_VARIABLE _lumora_rc OUTPUT_QUIET ERROR_VARIABLE _lumora_err)
    if(NOT _lumora_rc EQUAL 0)
      message(FATAL_ERROR "generating the update key failed: ${_lumora_err}")
    endif()
    execute_process(
      COMMAND "${LUMORA_OPENSSL}" pkey -in "${LUMORA_UPDATE_PRIVATE_KEY_FILE}" -pubout -out "${_lumora_update_key}"
      RESULT_VARIABLE _lumora_rc OUTPUT_QUIET ERROR_VARIABLE _lumora_err)
    if(NOT _lumora_rc EQUAL 0)
      message(FATAL_ERROR "writing the update public key failed: ${_lumora_err}")
    endif()
  endif()
endif()
if(NOT EXISTS "${_lumora_update_key}")
  message(FATAL_ERROR "LUMORA_UPDATE_PUBLIC_KEY_FILE: no file ${_lumora_update_key}")
endif()
file(READ "${_lumora_update_key}" LUMORA_UPDATE_PUBLIC_KEY_PEM)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_lumora_update_key}")
