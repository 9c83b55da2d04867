# Install rules in the Debian layout, and the Debian packages built from them (CPack):
#   vsplink            vsplinkd, the command-line tools, the unit, no Qt
#   vsplink-windows    ombmap's window and ombtestbed
#   vsplink-converter  ombconv
# User programs go to bin, vsplinkd to sbin. The programs that find companions beside
# themselves (ombmap: trpnpupg and vsplink.inf; vsprun: libvsptty.so; the window: help/) live in
# lib/vsplink, and bin holds links to them: /proc/self/exe resolves a link to its target, so
# "beside the program" is lib/vsplink either way.
#
# `cmake --install build` installs everything (to /usr unless CMAKE_INSTALL_PREFIX says
# otherwise); `cpack --config build/CPackConfig.cmake` makes the packages from the built tree.
if(VSP_FUZZ)
  return()
endif()

# The programs' compiled-in places (/var/lib/vsplink, /run/vsplink) are the system's: so is
# the default prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()

set(VSP_PRIVATE_DIR lib/vsplink)
set(VSP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VSP_STAGE_DIR ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${VSP_STAGE_DIR})

# The system's own places: /etc and /lib/systemd for the system prefix, else below the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VSP_SYSCONF_DIR /etc)
  set(VSP_UNIT_DIR /lib/systemd/system)
else()
  set(VSP_SYSCONF_DIR ${CMAKE_INSTALL_PREFIX}/etc)
  set(VSP_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(VSP_SBIN_DIR ${CMAKE_INSTALL_PREFIX}/sbin)

# A symbolic link NAME in the stage folder pointing at TARGET, installed as a link.
function(vsp_install_link name target destination component)
  file(MAKE_DIRECTORY ${VSP_STAGE_DIR}/links/${component})
  file(CREATE_LINK ${target} ${VSP_STAGE_DIR}/links/${component}/${name} SYMBOLIC)
  install(FILES ${VSP_STAGE_DIR}/links/${component}/${name} DESTINATION ${destination}
    COMPONENT ${component})
endfunction()

# --- vsplink: the service and its command-line tools ---
install(TARGETS vsplinkd RUNTIME DESTINATION sbin COMPONENT service)
install(TARGETS vspctl vspreg RUNTIME DESTINATION bin COMPONENT service)
install(TARGETS vsprun trpnpupg devsim RUNTIME DESTINATION ${VSP_PRIVATE_DIR} COMPONENT service)
install(TARGETS vsptty LIBRARY DESTINATION ${VSP_PRIVATE_DIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/tools/setup/vsplink.inf DESTINATION ${VSP_PRIVATE_DIR}
  COMPONENT service)
vsp_install_link(vsprun ../lib/vsplink/vsprun bin service)

# ombmap without Qt for the service package. In a build with Qt the build's ombmap has the
# window; a second link of the same main without it serves the package without Qt.
if(TARGET manager_ui)
  add_executable(ombmap_cli ${PROJECT_SOURCE_DIR}/manager/app/main.cpp)
  vsp_program(ombmap_cli)
  target_link_libraries(ombmap_cli PRIVATE vsp_mgr_cli vsp_version)
  set_target_properties(ombmap_cli PROPERTIES OUTPUT_NAME ombmap
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/ombmap-cli)
  install(TARGETS ombmap_cli RUNTIME DESTINATION ${VSP_PRIVATE_DIR} COMPONENT service)
  # The window's ombmap takes over /usr/bin/ombmap through the alternatives system.
  install(PROGRAMS $<TARGET_FILE:ombmap> DESTINATION ${VSP_PRIVATE_DIR} RENAME ombmap-window
    COMPONENT windows)
  set(VSP_OMBMAP ombmap-window)
else()
  install(TARGETS ombmap RUNTIME DESTINATION ${VSP_PRIVATE_DIR} COMPONENT service)
  set(VSP_OMBMAP ombmap)
endif()
# A plain install has no alternatives system: a link does (never packaged).
vsp_install_link(ombmap ../lib/vsplink/${VSP_OMBMAP} bin plain)

configure_file(${VSP_PACKAGING_DIR}/vsplinkd.service.in ${VSP_STAGE_DIR}/vsplinkd.service @ONLY)
install(FILES ${VSP_STAGE_DIR}/vsplinkd.service DESTINATION ${VSP_UNIT_DIR} COMPONENT service)
install(FILES ${VSP_PACKAGING_DIR}/vsplinkd.default DESTINATION ${VSP_SYSCONF_DIR}/default
  RENAME vsplinkd COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/docs/completion/ombmap ${PROJECT_SOURCE_DIR}/docs/completion/vspctl
  ${PROJECT_SOURCE_DIR}/docs/completion/vspreg
  DESTINATION share/bash-completion/completions COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/docs/user-guide.md DESTINATION share/doc/vsplink
  COMPONENT service)
install(FILES ${VSP_PACKAGING_DIR}/examples/map.ini DESTINATION share/doc/vsplink/examples
  COMPONENT service)

# Man pages: section from the file name (vsplinkd.8, vsplink-mapping.5).
set(VSP_MAN_service devsim.1 ombmap.1 trpnpupg.8 vspctl.1 vspreg.1 vsprun.1 vsplinkd.8
  vsplink-mapping.5)
set(VSP_MAN_windows ombtestbed.1)
set(VSP_MAN_converter ombconv.1)

# --- vsplink-windows and vsplink-converter: the Qt programs ---
if(TARGET ombtestbed)
  install(TARGETS ombtestbed RUNTIME DESTINATION bin COMPONENT windows)
  install(FILES ${PROJECT_SOURCE_DIR}/help/content.htm DESTINATION share/vsplink/help
    COMPONENT windows)
  vsp_install_link(help ../../share/vsplink/help ${VSP_PRIVATE_DIR} windows)
endif()
if(TARGET converter_ui)
  install(TARGETS ombconv RUNTIME DESTINATION bin COMPONENT converter)
else()
  install(TARGETS ombconv RUNTIME DESTINATION bin COMPONENT service)
  list(APPEND VSP_MAN_service ${VSP_MAN_converter})
  set(VSP_MAN_converter)
endif()

set(VSP_PACKAGES service)
if(TARGET manager_ui)
  list(APPEND VSP_PACKAGES windows)
endif()
if(TARGET converter_ui)
  list(APPEND VSP_PACKAGES converter)
endif()
set(VSP_PACKAGE_service vsplink)
set(VSP_PACKAGE_windows vsplink-windows)
set(VSP_PACKAGE_converter vsplink-converter)

foreach(component ${VSP_PACKAGES})
  foreach(page ${VSP_MAN_${component}})
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${page})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${page} DESTINATION share/man/man${section}
      COMPONENT ${component})
  endforeach()
  # Every package carries its copyright and the changelog (compressed when packaged).
  install(FILES ${VSP_PACKAGING_DIR}/copyright ${VSP_PACKAGING_DIR}/changelog
    DESTINATION share/doc/${VSP_PACKAGE_${component}} COMPONENT ${component})
endforeach()

# Everything the install rules take, for a build of just that (with
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY, cpack then builds nothing more).
add_custom_target(vsp_installed)
foreach(target vsplinkd vspctl vspreg vsprun vsptty trpnpupg devsim ombmap ombmap_cli ombconv
    ombtestbed)
  if(TARGET ${target})
    add_dependencies(vsp_installed ${target})
  endif()
endforeach()

# --- the packages ---
string(TOUPPER "${VSP_PACKAGES}" VSP_PACKAGES_UPPER)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vsplink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vsplink developers <vsplink-devel@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${VSP_PACKAGES})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Strips the programs and compresses the man pages and changelogs in the staging folder.
set(CPACK_PRE_BUILD_SCRIPTS ${VSP_PACKAGING_DIR}/Stage.cmake)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vsplink)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "vsplink-windows")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${VSP_PACKAGING_DIR}/vsplink/conffiles
  ${VSP_PACKAGING_DIR}/vsplink/postinst ${VSP_PACKAGING_DIR}/vsplink/prerm
  ${VSP_PACKAGING_DIR}/vsplink/postrm)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "virtual COM ports for the serial ports of networked device servers
vsplinkd hosts the vsplink driver in user space: every mapped serial port of
a networked device server becomes a tty at /dev/COMn that any serial program
can open. This package holds the service (with its systemd unit), the
mapping manager ombmap without its window, the diagnostics tool vspctl, the
registry tool vspreg and vsprun, which gives unmodified programs the serial
calls a pseudo-terminal cannot carry.")

set(CPACK_DEBIAN_WINDOWS_PACKAGE_NAME vsplink-windows)
set(CPACK_COMPONENT_WINDOWS_DEPENDS service)
set(CPACK_DEBIAN_WINDOWS_PACKAGE_CONTROL_EXTRA ${VSP_PACKAGING_DIR}/vsplink-windows/postinst
  ${VSP_PACKAGING_DIR}/vsplink-windows/prerm)
set(CPACK_COMPONENT_WINDOWS_DESCRIPTION
  "desktop windows of vsplink: the mapping manager and the test bed
The mapping manager's window (ombmap started without a command), in which
an administrator adds device servers, found by a broadcast search or typed
in, gives their serial ports COM numbers and applies the mapping; and
ombtestbed, the test bed dialog for the video control.")

set(CPACK_DEBIAN_CONVERTER_PACKAGE_NAME vsplink-converter)
set(CPACK_DEBIAN_CONVERTER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_CONVERTER_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_COMPONENT_CONVERTER_DESCRIPTION
  "converter of .pes video recordings to AVI files
ombconv converts recordings made by video servers (a run of MPEG-style
packets with Motion JPEG or MPEG-4 video and G.711 audio) into AVI files
placed next to them, in a window or from the command line for batch use.")

include(CPack)
