# VspVersion.h: the project version for every program's --version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${PROJECT_BINARY_DIR}/generated/VspVersion.h
  @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
