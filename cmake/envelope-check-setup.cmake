# cmake -DDIR=<tests/envelope-check> -P envelope-check-setup.cmake
# Runs `npm ci` in DIR unless node_modules already holds the pinned
# @sentry/core version. Fails with a clear message when npm is missing.
file(READ ${DIR}/package.json manifest)
string(JSON wanted GET ${manifest} dependencies @sentry/core)
set(installed_manifest ${DIR}/node_modules/@sentry/core/package.json)
if(EXISTS ${installed_manifest})
  file(READ ${installed_manifest} installed)
  string(JSON have GET ${installed} version)
  if(have STREQUAL wanted)
    message(STATUS "@sentry/core ${have} already installed in ${DIR}")
    return()
  endif()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm not found: install nodejs and npm (scripts/install-deps) to check envelopes")
endif()
execute_process(COMMAND ${NPM} ci --prefix ${DIR} --no-audit --no-fund
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci --prefix ${DIR} failed (${rc})")
endif()
