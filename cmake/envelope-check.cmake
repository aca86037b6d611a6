# The error reporter's envelopes are checked with the JavaScript SDK's own
# envelope parser (tests/envelope-check, package version pinned in its
# package-lock.json). The ctest fixture below installs that package with
# `npm ci` into the build directory (never the source tree) before the test
# that needs it, unless the pinned version is already there. Both carry the
# label "external": `ctest -LE "stress|external"` is the fast offline loop.
set(CORVANE_ENVELOPE_CHECK_DIR ${CMAKE_BINARY_DIR}/envelope-check)
foreach(f package.json package-lock.json parse-envelope.js)
  configure_file(${PROJECT_SOURCE_DIR}/tests/envelope-check/${f}
                 ${CORVANE_ENVELOPE_CHECK_DIR}/${f} COPYONLY)
endforeach()
target_compile_definitions(sentryx_test PRIVATE
  CORVANE_ENVELOPE_CHECK_DIR="${CORVANE_ENVELOPE_CHECK_DIR}")
add_test(NAME sentryx_envelope_js_setup
  COMMAND ${CMAKE_COMMAND} -DDIR=${CORVANE_ENVELOPE_CHECK_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/envelope-check-setup.cmake)
set_tests_properties(sentryx_envelope_js_setup PROPERTIES
  FIXTURES_SETUP sentry_envelope_js TIMEOUT 600 LABELS external)

# gtest_discover_tests names the tests only when ctest runs, so the fixture
# is attached by a file that ctest reads after the discovered list.
set(props ${CMAKE_CURRENT_BINARY_DIR}/envelope-check-props.cmake)
file(WRITE ${props} "set_tests_properties(EnvelopeJs.SdkParserReadsWhatWeSend PROPERTIES FIXTURES_REQUIRED sentry_envelope_js LABELS external)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
