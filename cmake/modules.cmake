# corvane_module(NAME DEPS ...) builds internal/NAME/*.cpp (without the
# *_test.cpp files) into the static library corvane_NAME.
set(CORVANE_MODULES "" CACHE INTERNAL "")

function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/internal/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(corvane_${name} STATIC ${srcs})
    target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS})
  else()
    # A module with headers only (or not written yet).
    add_library(corvane_${name} INTERFACE)
    target_include_directories(corvane_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(corvane_${name} INTERFACE ${ARG_DEPS})
  endif()
  set(CORVANE_MODULES ${CORVANE_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# One test binary per module (NAME_test) from internal/NAME/*_test.cpp.
function(corvane_module_tests)
  include(GoogleTest)
  foreach(name IN LISTS CORVANE_MODULES)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/internal/${name}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE corvane_${name} corvane_testsupport GTest::gtest_main GTest::gmock)
      target_compile_definitions(${name}_test PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
