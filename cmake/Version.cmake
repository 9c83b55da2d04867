# VspVersion.h: the project version for every program's --version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${PROJECT_BINARY_DIR}/generated/VspVersion.h
  @ONLY)
# The programs link vsp_version for it.
add_library(vsp_version INTERFACE)
target_include_directories(vsp_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
set_target_properties(vsp_version PROPERTIES VSP_LAYER platform)
