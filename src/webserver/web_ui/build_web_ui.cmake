# Builds the web interface into OUT_DIR: installs the packages of
# WEB_DIR/package-lock.json with `npm ci` when the lock is newer than the
# installed tree (or nothing is installed), then runs the bundler. Called by
# the build with -DWEB_DIR=... -DOUT_DIR=... -DNODE=... -DNPM=... -DSTAMP=...
#
# Both steps take their result from a cache on this machine when they can,
# so that a second checkout (a clean clone in CI, another worktree) does not
# install and bundle the same again:
# - the installed packages, under node_modules/<key>, where the key is the
#   hash of the lock and of the Node.js version (npm ci installs exactly
#   what the lock names);
# - the bundle, under bundle/<key>, where the key adds the hash of every
#   file the bundler reads from WEB_DIR (sources, public files, the page,
#   its configuration and package.json).
# The cache is $LUMORA_WEB_CACHE_DIR, else $XDG_CACHE_HOME/lumora-runtime/web,
# else ~/.cache/lumora-runtime/web; LUMORA_WEB_CACHE_DIR=off turns it off.
# Entries are written under a temporary name and renamed into place, so a
# reader never sees half an entry; the newest few of each kind are kept.
set(_keep_entries 4)

if(DEFINED ENV{LUMORA_WEB_CACHE_DIR})
  set(_cache "$ENV{LUMORA_WEB_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache "$ENV{XDG_CACHE_HOME}/lumora-runtime/web")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_cache "$ENV{HOME}/.cache/lumora-runtime/web")
else()
  set(_cache "off")
endif()
if(_cache STREQUAL "off" OR _cache STREQUAL "")
  set(_cache "")
endif()

execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE _node_version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "web interface: ${NODE} --version failed (${_rc})")
endif()
file(SHA256 "${WEB_DIR}/package-lock.json" _lock_hash)
string(SHA256 _packages_key "${_lock_hash} ${_node_version}")

# Copies the directory `from` to `to` (which must not exist) with its links
# and times.
function(_copy_tree from to)
  execute_process(COMMAND cp -a "${from}" "${to}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${to}")
    message(FATAL_ERROR "web interface: copying ${from} to ${to} failed (${rc})")
  endif()
endfunction()

# Stores the directory `from` as the cache entry <kind>/<key>/<name>; an
# entry that is there already is kept. Failing to store only costs the next
# checkout its time.
function(_store kind key from name)
  if(NOT _cache)
    return()
  endif()
  file(MAKE_DIRECTORY "${_cache}/${kind}")
  string(RANDOM LENGTH 12 tag)
  set(tmp "${_cache}/${kind}/.${key}.${tag}")
  file(MAKE_DIRECTORY "${tmp}")
  execute_process(COMMAND cp -a "${from}" "${tmp}/${name}" RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    file(RENAME "${tmp}" "${_cache}/${kind}/${key}" RESULT rc)
  endif()
  file(REMOVE_RECURSE "${tmp}")
  # (rename fails when another build stored the entry meanwhile: theirs stays.)
  # The newest entries stay (an entry's folder time is when it was stored
  # or last used).
  file(GLOB entries LIST_DIRECTORIES true "${_cache}/${kind}/*")
  set(stamped)
  foreach(entry IN LISTS entries)
    get_filename_component(entry_name "${entry}" NAME)
    if(entry_name MATCHES "^[0-9a-f]+$" AND IS_DIRECTORY "${entry}")
      file(TIMESTAMP "${entry}" when "%Y%m%d%H%M%S" UTC)
      list(APPEND stamped "${when}:${entry}")
    endif()
  endforeach()
  list(SORT stamped ORDER DESCENDING)
  list(LENGTH stamped count)
  if(count GREATER _keep_entries)
    list(SUBLIST stamped ${_keep_entries} -1 old)
    foreach(item IN LISTS old)
      string(REGEX REPLACE "^[0-9]+:" "" path "${item}")
      file(REMOVE_RECURSE "${path}")
    endforeach()
  endif()
endfunction()

set(_installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
  set(_entry "${_cache}/node_modules/${_packages_key}")
  if(_cache AND EXISTS "${_entry}/node_modules/.package-lock.json")
    message(STATUS "web interface: packages from ${_entry}")
    file(REMOVE_RECURSE "${WEB_DIR}/node_modules")
    _copy_tree("${_entry}/node_modules" "${WEB_DIR}/node_modules")
    file(TOUCH "${_entry}")
  else()
    message(STATUS "web interface: npm ci")
    execute_process(
      COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY "${WEB_DIR}"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "web interface: npm ci failed (${_rc})")
    endif()
    _store(node_modules "${_packages_key}" "${WEB_DIR}/node_modules" node_modules)
  endif()
  # Installed now: the lock is not newer than what was installed from it.
  file(TOUCH "${_installed}")
endif()

# The bundle's key: the packages and every file the bundler reads.
file(GLOB_RECURSE _inputs RELATIVE "${WEB_DIR}" "${WEB_DIR}/src/*" "${WEB_DIR}/public/*")
list(APPEND _inputs index.html vite.config.js package.json)
list(SORT _inputs)
set(_manifest "${_packages_key}\n")
foreach(_input IN LISTS _inputs)
  file(SHA256 "${WEB_DIR}/${_input}" _hash)
  string(APPEND _manifest "${_hash} ${_input}\n")
endforeach()
string(SHA256 _bundle_key "${_manifest}")
set(_entry "${_cache}/bundle/${_bundle_key}")
if(_cache AND IS_DIRECTORY "${_entry}/dist")
  message(STATUS "web interface: bundle from ${_entry}")
  file(REMOVE_RECURSE "${OUT_DIR}")
  _copy_tree("${_entry}/dist" "${OUT_DIR}")
  file(TOUCH "${_entry}")
else()
  set(ENV{LUMORA_WEB_UI_OUT} "${OUT_DIR}")
  execute_process(
    COMMAND "${NODE}" "${WEB_DIR}/node_modules/vite/bin/vite.js" build --logLevel warn
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "web interface: the bundle did not build (${_rc})")
  endif()
  _store(bundle "${_bundle_key}" "${OUT_DIR}" dist)
endif()
file(TOUCH "${STAMP}")
