# The libFuzzer build (CORVANE_FUZZ=ON, preset "fuzz"): every library is
# compiled with coverage instrumentation for libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; the targets in fuzz/ also link libFuzzer's
# main. GCC has no libFuzzer, so this build needs clang.
#
# clang 14 (Debian 12's default) cannot compile the project: libstdc++ 12
# declares std::expected only when __cpp_concepts >= 202002L, and clang 14
# neither claims that nor implements conditionally trivial special members
# (P0848), which <expected> relies on, so raising the macro there leaves
# std::expected's destructor deleted. clang 16 implements P0848 but still
# reports 201907L, so the macro is raised by hand for it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR
   CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "CORVANE_FUZZ needs clang++ 16 or later, found "
          "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} "
          "(cmake --preset fuzz selects clang++-16)")
endif()
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
