# The components that take bytes from outside the device (HTTP requests,
# RPC frames from other processes, settings and record files, signalling and
# tunnel messages, login names and passwords, the access-control
# database's records, and the preferences file as the daily reboot service
# reads it). CI runs their tests under ASan+UBSan as well: they carry
# the label "outside_input", and the target outside_input_tests builds them.
set(LUMORA_OUTSIDE_INPUT_COMPONENTS
  webserver/webserver
  webserver/http
  webserver/handler_pattern
  privileged/rpc
  foundation/parser
  foundation/json_input
  foundation/setup
  foundation/preferences
  tunnel/webrtc_connection
  tunnel/tunnel_connection
  access_control/password
  access_control/store
  nightwarden/service)

if(LUMORA_BUILD_TESTS)
  add_custom_target(outside_input_tests)
  foreach(component IN LISTS LUMORA_OUTSIDE_INPUT_COMPONENTS)
    string(REPLACE "/" "_" name "${component}")
    if(NOT TARGET ${name}_test)
      message(FATAL_ERROR "outside-input component ${component} has no test target ${name}_test")
    endif()
    add_dependencies(outside_input_tests ${name}_test)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}/src/${component}" APPEND PROPERTY LABELS outside_input)
  endforeach()
endif()
