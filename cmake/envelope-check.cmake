# The error reporter's envelopes are checked with the JavaScript SDK's own
# envelope parser (tests/envelope-check, package version pinned in its
# package-lock.json). The ctest fixture below installs that package with
# `npm ci` before the test that needs it, unless the pinned version is
# already there.
set(CORVANE_ENVELOPE_CHECK_DIR ${PROJECT_SOURCE_DIR}/tests/envelope-check)
add_test(NAME sentryx_envelope_js_setup
  COMMAND ${CMAKE_COMMAND} -DDIR=${CORVANE_ENVELOPE_CHECK_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/envelope-check-setup.cmake)
set_tests_properties(sentryx_envelope_js_setup PROPERTIES
  FIXTURES_SETUP sentry_envelope_js TIMEOUT 600)

# gtest_discover_tests names the tests only when ctest runs, so the fixture
# is attached by a file that ctest reads after the discovered list.
set(props ${CMAKE_CURRENT_BINARY_DIR}/envelope-check-props.cmake)
file(WRITE ${props} "set_tests_properties(EnvelopeJs.SdkParserReadsWhatWeSend PROPERTIES FIXTURES_REQUIRED sentry_envelope_js)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
