# cmake -DFIXTURE=DIR -DWORK=DIR -DVSP_CMAKE_DIR=DIR -P Check.cmake
# Builds the fixture three ways: as it is (it builds), with a library that includes a header of
# a target it does not link (that file fails to compile), and with a link from the low layer to
# the high one (the configure step refuses it, naming both targets).
file(REMOVE_RECURSE ${WORK})

# Configures (and with BUILD builds) the fixture in WORK/NAME; sets `code` and `output`.
function(fixture name)
  cmake_parse_arguments(F "BUILD" "" "OPTIONS" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK}/${name} -G Ninja
    -DVSP_CMAKE_DIR=${VSP_CMAKE_DIR} ${F_OPTIONS}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result EQUAL 0 AND F_BUILD)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/${name}
      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  set(code ${result} PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

fixture(plain BUILD)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the fixture as it is does not build:\n${output}")
endif()

fixture(stray BUILD OPTIONS -DSTRAY=ON)
if(code EQUAL 0 OR NOT output MATCHES "Stray.cpp[^\n]*base/Base.h: No such file")
  message(FATAL_ERROR "an include of a target not linked was not refused:\n${output}")
endif()

fixture(upward OPTIONS -DUPWARD=ON)
if(code EQUAL 0 OR NOT output MATCHES "base \\(layer low\\) may not link user \\(layer high\\)")
  message(FATAL_ERROR "a link from the low layer to the high one was not refused:\n${output}")
endif()
message(STATUS "the fixture builds; the stray include and the upward link are refused")
