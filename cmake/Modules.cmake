# Layering by construction.
#
# Every target publishes its headers, under the names the sources include them by
# ("driver/platform/ke.h"), in a folder of its own: build/include/<target>/<folder>/<header>, a
# symbolic link to the source header. A library gives that folder to whoever links it, so a file
# can include only the headers of its own target and of the targets it links (directly or through
# their PUBLIC links); any other include fails to compile. Only the *.h files of a folder are
# published, never its sub-folders: a module's tests/ folder is not part of the module.
#
# Every target also belongs to a layer (cmake/Layers.cmake), and vsp_finish_modules() refuses a
# link from one target to another whose layer its own layer may not use.

# vsp_layer(NAME [USES LAYER... | USES ALL])
# A layer whose targets may link the targets of their own layer and of the USES layers. A layer
# uses only layers declared before it (ALL: every one of them), so layers cannot form a cycle.
function(vsp_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  get_property(known GLOBAL PROPERTY VSP_LAYERS)
  if(L_USES STREQUAL "ALL")
    set(L_USES ${known})
  endif()
  foreach(used ${L_USES})
    if(NOT used IN_LIST known)
      message(FATAL_ERROR "vsp_layer(${name}): '${used}' is not a layer declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VSP_LAYERS ${name})
  set_property(GLOBAL PROPERTY VSP_LAYER_USES_${name} ${name} ${L_USES})
endfunction()

# vsp_module(TARGET LAYER layer [FOLDERS folder...] [HEADERS file...])
# Puts TARGET in its layer and publishes its headers: every *.h of FOLDERS (root-relative; the
# current source folder by default) that no other target of the folder claims with HEADERS, or
# only the HEADERS listed (for a folder that holds more than one target). Libraries publish them
# to their users too; executables and loadable modules only to themselves.
function(vsp_module target)
  cmake_parse_arguments(M "" "LAYER" "FOLDERS;HEADERS" ${ARGN})
  get_property(layers GLOBAL PROPERTY VSP_LAYERS)
  if(NOT M_LAYER IN_LIST layers)
    message(FATAL_ERROR "vsp_module(${target}): give one of the layers ${layers}")
  endif()
  if(NOT M_FOLDERS)
    file(RELATIVE_PATH M_FOLDERS ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  list(LENGTH M_FOLDERS folderCount)
  if(M_HEADERS AND folderCount GREATER 1)
    message(FATAL_ERROR "vsp_module(${target}): HEADERS name the files of one folder")
  endif()
  set_target_properties(${target} PROPERTIES VSP_LAYER ${M_LAYER} VSP_FOLDERS "${M_FOLDERS}"
    VSP_HEADERS "${M_HEADERS}")
  foreach(header ${M_HEADERS})
    set_property(GLOBAL APPEND PROPERTY VSP_CLAIMED_${M_FOLDERS} ${header})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VSP_MODULES ${target})

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY")
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_BINARY_DIR}/include/${target})
endfunction()

# vsp_program(TARGET)
# An executable or loadable module (program, test, benchmark, fuzz target, test helper): the
# top layer, with the headers of the folders its sources are in.
function(vsp_program target)
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(NOT folder MATCHES "^\\.\\.")
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  vsp_module(${target} LAYER program FOLDERS ${folders})
endfunction()

# The targets of this project in DIR and below it.
function(_vsp_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _vsp_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, after every folder is added: makes the published header folders and checks every
# target's layer and links.
function(vsp_finish_modules)
  set(root ${PROJECT_BINARY_DIR}/include)
  file(REMOVE_RECURSE ${root})
  get_property(modules GLOBAL PROPERTY VSP_MODULES)
  foreach(target ${modules})
    get_target_property(folders ${target} VSP_FOLDERS)
    get_target_property(headers ${target} VSP_HEADERS)
    foreach(folder ${folders})
      if(headers)
        set(published ${headers})
      else()
        file(GLOB published CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/${folder}
          ${PROJECT_SOURCE_DIR}/${folder}/*.h)
        get_property(claimed GLOBAL PROPERTY VSP_CLAIMED_${folder})
        if(claimed)
          list(REMOVE_ITEM published ${claimed})
        endif()
      endif()
      file(MAKE_DIRECTORY ${root}/${target}/${folder})
      foreach(header ${published})
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${folder}/${header})
          message(FATAL_ERROR "${target} publishes ${folder}/${header}, which does not exist")
        endif()
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/${header}
          ${root}/${target}/${folder}/${header} SYMBOLIC)
      endforeach()
    endforeach()
  endforeach()

  _vsp_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(layer ${target} VSP_LAYER)
    if(NOT layer)
      message(FATAL_ERROR "${target} has no layer: declare it with vsp_module() or vsp_program()")
    endif()
    get_property(allowed GLOBAL PROPERTY VSP_LAYER_USES_${layer})
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    foreach(link ${links})
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(linkLayer ${link} VSP_LAYER)
      if(NOT linkLayer IN_LIST allowed)
        list(JOIN allowed ", " allowedText)
        message(FATAL_ERROR "${target} (layer ${layer}) may not link ${link} (layer ${linkLayer}):"
          " the layer ${layer} links only ${allowedText}")
      endif()
    endforeach()
  endforeach()
endfunction()
