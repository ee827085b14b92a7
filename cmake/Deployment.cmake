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
set(LUMORA_APP_SECRET "zklumora9" CACHE STRING
  "Application secret (9 characters) sent at device login and registration")
string(LENGTH "${LUMORA_APP_SECRET}" _lumora_secret_len)
if(NOT _lumora_secret_len EQUAL 9)
  message(FATAL_ERROR "LUMORA_APP_SECRET must be exactly 9 characters")
endif()
set(LUMORA_PACKAGE "zk-lumora-runtime" CACHE STRING "Module path recorded in the build")
