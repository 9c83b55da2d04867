# Shared build settings and the helpers every module uses.
include(CTest)
include(GoogleTest)

include(${CMAKE_CURRENT_LIST_DIR}/Modules.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)
add_compile_options(-Wall -Wextra)
if(VSP_WERROR)
  add_compile_options(-Werror)
endif()

if(VSP_FUZZ)
  # Instrument everything for coverage; the fuzz targets add the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz_all)
endif()
if(VSP_SANITIZE)
  add_compile_options(-fsanitize=${VSP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VSP_SANITIZE})
endif()

find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
if(NOT VSP_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(VSP_WITH_BENCH AND NOT VSP_SANITIZE AND NOT VSP_FUZZ)
  find_package(benchmark REQUIRED)
endif()
if(VSP_WITH_QT AND NOT VSP_FUZZ)
  # Folders with Qt targets turn on CMAKE_AUTOMOC themselves; elsewhere it only costs time.
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test Network)
endif()

find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
find_library(SIMPLEINI_LIBRARY simpleini REQUIRED)
add_library(SimpleIni::SimpleIni UNKNOWN IMPORTED)
set_target_properties(SimpleIni::SimpleIni PROPERTIES IMPORTED_LOCATION "${SIMPLEINI_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${SIMPLEINI_INCLUDE_DIR}" INTERFACE_COMPILE_DEFINITIONS SI_NO_CONVERSION)

# vsp_test(NAME SOURCES ... LIBS ... [LABELS label] [TIMEOUT s] [ENV VAR=VALUE ...] [REALTIME] [SERIAL])
# One GoogleTest executable, with vsp_test_support; each case becomes a CTest test. REALTIME
# marks long real-time scenarios, which run only in the plain build; SERIAL runs each case alone.
# Nothing is built in the fuzz build.
function(vsp_test name)
  cmake_parse_arguments(T "REALTIME;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(VSP_FUZZ OR (T_REALTIME AND VSP_SANITIZE))
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  vsp_program(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vsp_test_support GTest::gmock GTest::gtest_main
    Threads::Threads)
  list(LENGTH T_LABELS labelCount)
  if(labelCount GREATER 1)
    # Discovered tests take their properties as a flat list: one label each.
    message(FATAL_ERROR "vsp_test(${name}): give one label, not '${T_LABELS}'")
  endif()
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    # Each case runs alone: it races a program against the host's reaction to it.
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # tests_<label> builds every test executable of that label (e.g. tests_driver).
  foreach(label ${T_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props})
endfunction()

# vsp_fuzz(NAME SOURCES ... LIBS ... CORPUS dir)
# A libFuzzer target (fuzz build only) and a test that replays its seed corpus.
function(vsp_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VSP_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  vsp_program(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  add_dependencies(fuzz_all ${name})
  add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${F_CORPUS})
  set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# Adds each listed sub-folder that has a CMakeLists.txt (modules arrive one by one).
function(vsp_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
