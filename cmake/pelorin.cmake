# Helpers shared by every library folder.

# Warnings are errors for our own code.
function(pelorin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
endfunction()

# pelorin_library(NAME SOURCES ... [DEPS ...])
# A static library named pelorin_NAME with include root src/, so headers are
# included as "base/error.h".
function(pelorin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pelorin_${name} STATIC ${A_SOURCES})
  target_include_directories(pelorin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pelorin_${name} PUBLIC ${A_DEPS})
  pelorin_warnings(pelorin_${name})
endfunction()

# pelorin_test(PKG NAME SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary; test names start with "PKG." so `ctest -R PKG`
# selects exactly one package. Binaries carrying the label "threads" also run
# under ThreadSanitizer in `make sanitize`.
function(pelorin_test pkg name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(PELORIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  pelorin_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    PELORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELORIN_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  set(props)
  if(A_LABELS)
    set(props PROPERTIES LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${pkg}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# pelorin_fuzz(PKG NAME SOURCE [DEPS ...] [ARGS ...])
# In the fuzz preset: a libFuzzer binary PKG_NAME_fuzz. Otherwise: the same
# entry point linked with a replay driver, and a test "PKG.fuzz.NAME" that
# feeds it every file of testdata/fuzz/PKG/NAME (the seed corpus). ARGS are
# extra libFuzzer flags for this target alone ("-malloc_limit_mb=128"),
# carried after the corpus in fuzz-targets.txt.
function(pelorin_fuzz pkg name source)
  cmake_parse_arguments(A "" "" "DEPS;ARGS" ${ARGN})
  set(target ${pkg}_${name}_fuzz)
  set(corpus "${CMAKE_SOURCE_DIR}/testdata/fuzz/${pkg}/${name}")
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  pelorin_warnings(${target})
  if(PELORIN_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    list(JOIN A_ARGS " " args)
    file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${CMAKE_CURRENT_BINARY_DIR}/${target} ${corpus} ${args}\n")
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME ${pkg}.fuzz.${name} COMMAND ${target} ${corpus})
  endif()
endfunction()

# pelorin_package(NAME [DEPS ...] [TEST_DEPS ...] [THREADS ...] [FUZZ_ARGS ...])
# The usual shape of a library folder: every foo.cpp is a source of
# pelorin_NAME, every foo_test.cpp is its own test binary NAME_foo_test, every
# foo_fuzz.cpp a fuzz target (seed corpus in testdata/fuzz/NAME/foo). Test
# files listed in THREADS (as "foo_test") carry the label "threads".
# FUZZ_ARGS go to every fuzz target of the package (pelorin_fuzz's ARGS).
function(pelorin_package name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;THREADS;FUZZ_ARGS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  pelorin_library(${name} SOURCES ${lib_sources} DEPS ${A_DEPS})
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(labels)
    if(stem IN_LIST A_THREADS)
      set(labels threads)
    endif()
    pelorin_test(${name} ${name}_${stem} SOURCES ${src} DEPS pelorin_${name} ${A_TEST_DEPS} LABELS ${labels})
  endforeach()
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${stem})
    pelorin_fuzz(${name} ${short} ${src} DEPS pelorin_${name} ARGS ${A_FUZZ_ARGS})
  endforeach()
endfunction()

# pelorin_use_lensfun(TARGET)
# Links Lensfun (liblensfun-dev) into a test or benchmark that compares with
# it, when it is installed, and defines PELORIN_HAVE_LENSFUN there. Its
# pkg-config file wants GLib's, which the header does not need, so the
# library is found directly. Sets PELORIN_LENSFUN_FOUND in the caller.
function(pelorin_use_lensfun target)
  find_path(PELORIN_LENSFUN_INCLUDE lensfun/lensfun.h)
  find_library(PELORIN_LENSFUN_LIB lensfun)
  if(PELORIN_LENSFUN_INCLUDE AND PELORIN_LENSFUN_LIB)
    target_include_directories(${target} SYSTEM PRIVATE ${PELORIN_LENSFUN_INCLUDE})
    target_link_libraries(${target} PRIVATE ${PELORIN_LENSFUN_LIB})
    target_compile_definitions(${target} PRIVATE PELORIN_HAVE_LENSFUN)
    set(PELORIN_LENSFUN_FOUND TRUE PARENT_SCOPE)
  else()
    set(PELORIN_LENSFUN_FOUND FALSE PARENT_SCOPE)
  endif()
endfunction()

# pelorin_shipped_models(OUT_VAR)
# The trained model files in the source tree: models/STEM.kvnn of each of
# the seven built-in nets that has one, in the nets' order. The folder is
# looked at again on every build, so a file dropped in (or taken out)
# configures again.
function(pelorin_shipped_models out)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/models/*.kvnn)
  set(files)
  foreach(stem dust dust-v4b frame wb grain look orient)
    if(${CMAKE_SOURCE_DIR}/models/${stem}.kvnn IN_LIST found)
      list(APPEND files ${CMAKE_SOURCE_DIR}/models/${stem}.kvnn)
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
