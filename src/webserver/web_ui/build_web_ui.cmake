# Builds the web interface into OUT_DIR: installs the packages of
# WEB_DIR/package-lock.json with `npm ci` when the lock is newer than the
# installed tree (or nothing is installed), then runs the bundler. Called by
# the build with -DWEB_DIR=... -DOUT_DIR=... -DNODE=... -DNPM=... -DSTAMP=...
set(_installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
  message(STATUS "web interface: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "web interface: npm ci failed (${_rc})")
  endif()
endif()
set(ENV{LUMORA_WEB_UI_OUT} "${OUT_DIR}")
execute_process(
  COMMAND "${NODE}" "${WEB_DIR}/node_modules/vite/bin/vite.js" build --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "web interface: the bundle did not build (${_rc})")
endif()
file(TOUCH "${STAMP}")
