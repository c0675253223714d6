# What `cmake --install` puts where, and the Debian packages CPack makes of it.
#
# The daemon's home is the folder of the name it was started by (links not
# followed): it loads the plugins in plugins/ there, writes core.xml there at
# every start and makes it the working directory of its plugins. The
# executable and the packaged plugins live in a private folder under the
# prefix, <prefix>/lib/zovtar (ZOVTAR_INSTALL_HOME), which nothing writes;
# the service's home is its state folder, <localstatedir>/lib/zovtar
# (ZOVTAR_STATE_DIR, /var/lib/zovtar for /usr), whose Zovtar and plugins/*.so
# are links into the private folder, made by prepare-home before each start
# (and by the package's postinst), beside the site's own plugins. core.xml is
# the daemon's own: no package ships it, so an upgrade never overwrites the
# setting of an installed system; purging the package removes the state.
#
# Components: "runtime" (package zovtar: the daemon, its plugins, the tools,
# man pages, the unit, prepare-home) and "dev" (package zovtar-dev, for every
# architecture: the plugin header, the pkg-config and CMake files, the plugin
# template, the examples' sources, the appliance's toolchain file).
# tools/test-package.sh builds both packages and installs them into a
# throwaway root and into a booted systemd container.

# GNUInstallDirs gives Debian's multiarch library folder (lib/<triplet>) for
# /usr only in native builds; the cross build for the appliance names its
# triplet in the toolchain file, and its packages use the same layout.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"
   AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND EXISTS "/etc/debian_version")
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
    "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOVTAR_INSTALL_HOME "lib/zovtar"
  CACHE STRING "The daemon's folder under the prefix: its executable and packaged plugins")
set(ZOVTAR_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zovtar"
  CACHE PATH "The service's home: links to the daemon and its plugins, site plugins, core.xml")
set(ZOVTAR_SYSTEMD_UNIT_DIR "lib/systemd/system"
  CACHE STRING "Where the systemd unit goes, under the prefix unless absolute")
set(ZOVTAR_MAINTAINER "Zovtar maintainers <maintainers@zovtar.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(ZOVTAR_FULL_HOME "${CMAKE_INSTALL_PREFIX}/${ZOVTAR_INSTALL_HOME}")
set(ZOVTAR_FULL_STATE_DIR "${ZOVTAR_STATE_DIR}")
set(ZOVTAR_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc")
# The kit is a header and scripts, the same for every architecture: its
# pkg-config and CMake files live under share/, where the native and the
# cross compilers both find them.
set(ZOVTAR_CMAKE_DIR "${CMAKE_INSTALL_DATADIR}/cmake/ZovtarPlugin")
# The plugin test harness's sources, which plugin projects compile.
set(ZOVTAR_HARNESS_SOURCE_DIR "${CMAKE_INSTALL_DATADIR}/zovtar/harness")
set(ZOVTAR_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(ZOVTAR_GENERATED_DIR "${CMAKE_BINARY_DIR}/packaging")

# The daemon, the folder of the packaged plugins (linked into the service's
# plugins/ by prepare-home) and the example plugins, kept apart in examples/
# so that a fresh installation runs no example: link one into the service's
# plugins/ to try it.
install(TARGETS Zovtar RUNTIME DESTINATION "${ZOVTAR_INSTALL_HOME}" COMPONENT runtime)
install(DIRECTORY DESTINATION "${ZOVTAR_INSTALL_HOME}/plugins" COMPONENT runtime)

# The unit of the daemon mode: the parent process returns once the child has
# written its pid file (libdaemon, identity "ulvoserver") and started the core.
# prepare-home makes the service's home in the state folder before each start.
configure_file("${ZOVTAR_PACKAGING_DIR}/zovtar.service.in" "${ZOVTAR_GENERATED_DIR}/zovtar.service"
  @ONLY)
install(FILES "${ZOVTAR_GENERATED_DIR}/zovtar.service" DESTINATION "${ZOVTAR_SYSTEMD_UNIT_DIR}"
  COMPONENT runtime)
configure_file("${ZOVTAR_PACKAGING_DIR}/prepare-home.in" "${ZOVTAR_GENERATED_DIR}/prepare-home"
  @ONLY)
install(PROGRAMS "${ZOVTAR_GENERATED_DIR}/prepare-home" DESTINATION "${ZOVTAR_INSTALL_HOME}"
  COMPONENT runtime)
# The drop-in that opens the unit for tuner plugins, to copy into
# /etc/systemd/system/zovtar.service.d/.
install(FILES "${ZOVTAR_PACKAGING_DIR}/tuner.conf" DESTINATION "${ZOVTAR_DOC_DIR}/zovtar/examples"
  COMPONENT runtime)

# Man pages, compressed as Debian keeps them (-n: no name or time inside, so
# the same page gives the same bytes). Every page in man/ by its section.
# Section 3, the library pages of the kit (the test harness), go with it.
file(GLOB zovtar_man_pages CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/man/*.[138]")
set(zovtar_compressed "")
foreach(page IN LISTS zovtar_man_pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${name}")
  set(out "${ZOVTAR_GENERATED_DIR}/man/${name}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZOVTAR_GENERATED_DIR}/man"
    COMMAND gzip -9nc "${page}" > "${out}"
    DEPENDS "${page}" VERBATIM)
  list(APPEND zovtar_compressed "${out}")
  set(component runtime)
  if(section STREQUAL "3")
    set(component dev)
  endif()
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
endforeach()

# The changelog and copyright files each package carries in its own doc folder.
# The changelog's entry carries the project's version.
configure_file("${ZOVTAR_PACKAGING_DIR}/changelog.in" "${ZOVTAR_GENERATED_DIR}/changelog" @ONLY)
set(zovtar_changelog "${ZOVTAR_GENERATED_DIR}/changelog.gz")
add_custom_command(OUTPUT "${zovtar_changelog}"
  COMMAND gzip -9nc "${ZOVTAR_GENERATED_DIR}/changelog" > "${zovtar_changelog}"
  DEPENDS "${ZOVTAR_GENERATED_DIR}/changelog" VERBATIM)
add_custom_target(zovtar_install_files ALL DEPENDS ${zovtar_compressed} "${zovtar_changelog}")
set(zovtar_components runtime dev)
set(zovtar_packages zovtar zovtar-dev)
foreach(component package IN ZIP_LISTS zovtar_components zovtar_packages)
  install(FILES "${ZOVTAR_PACKAGING_DIR}/copyright" "${zovtar_changelog}"
    DESTINATION "${ZOVTAR_DOC_DIR}/${package}" COMPONENT ${component})
endforeach()

# The plugin author's kit: the header as <zovtar/zovtar_plugin.h>, a pkg-config
# file, a CMake package (find_package(ZovtarPlugin): Zovtar::plugin and
# zovtar_add_plugin) and the template of a plugin project.
install(FILES "${CMAKE_SOURCE_DIR}/include/plugin/zovtar_plugin.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zovtar" COMPONENT dev)
configure_file("${ZOVTAR_PACKAGING_DIR}/zovtar-plugin.pc.in"
  "${ZOVTAR_GENERATED_DIR}/zovtar-plugin.pc" @ONLY)
install(FILES "${ZOVTAR_GENERATED_DIR}/zovtar-plugin.pc"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/pkgconfig" COMPONENT dev)
configure_package_config_file("${ZOVTAR_PACKAGING_DIR}/ZovtarPluginConfig.cmake.in"
  "${ZOVTAR_GENERATED_DIR}/ZovtarPluginConfig.cmake" INSTALL_DESTINATION "${ZOVTAR_CMAKE_DIR}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR
  ZOVTAR_HARNESS_SOURCE_DIR)
# ARCH_INDEPENDENT: a 32-bit consumer (the appliance's toolchain) takes the
# kit that a 64-bit build made.
write_basic_package_version_file("${ZOVTAR_GENERATED_DIR}/ZovtarPluginConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${ZOVTAR_GENERATED_DIR}/ZovtarPluginConfig.cmake"
  "${ZOVTAR_GENERATED_DIR}/ZovtarPluginConfigVersion.cmake"
  DESTINATION "${ZOVTAR_CMAKE_DIR}" COMPONENT dev)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/templates/plugin"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zovtar/templates" COMPONENT dev)
# The plugin test harness: its header as <zovtar/harness.h>, and its sources
# (the one file zovtar-harness.cpp and what it takes in, in this tree's
# layout), which a plugin project compiles into the static library for its
# own architecture: the kit stays the same for every architecture
# (find_package: Zovtar::harness; pkg-config: zovtar-harness).
install(FILES "${CMAKE_SOURCE_DIR}/harness/include/zovtar/harness.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zovtar" COMPONENT dev)
foreach(file
    harness/zovtar-harness.cpp harness/Harness.h harness/ThreadKind.h harness/Harness.cpp
    harness/HarnessApi.cpp harness/HarnessLoad.cpp harness/HarnessPost.cpp harness/HarnessReplay.cpp
    base/Mutex.cpp base/Sync.cpp base/pt.h base/Mutex.h base/ThreadAnnotations.h
    events/Match.h events/PayloadRefs.h events/PayloadRefs.cpp events/ReplyGate.h
    events/ReplyGate.cpp events/StreamGate.h events/StreamGate.cpp
    core/PluginTrust.h core/PluginTrust.cpp capture/zovtar_capture.h)
  get_filename_component(folder "${file}" DIRECTORY)
  set(source "${CMAKE_SOURCE_DIR}/${file}")
  if(file MATCHES "^capture/")
    set(source "${CMAKE_SOURCE_DIR}/include/${file}")
  endif()
  install(FILES "${source}" DESTINATION "${ZOVTAR_HARNESS_SOURCE_DIR}/${folder}" COMPONENT dev)
endforeach()
# The sources name the plugin header by its path in this tree; in the kit it
# is <zovtar/zovtar_plugin.h>.
file(WRITE "${ZOVTAR_GENERATED_DIR}/harness/plugin/zovtar_plugin.h"
  "/* The plugin header by the name the harness's sources give it. */\n#include <zovtar/zovtar_plugin.h>\n")
install(FILES "${ZOVTAR_GENERATED_DIR}/harness/plugin/zovtar_plugin.h"
  DESTINATION "${ZOVTAR_HARNESS_SOURCE_DIR}/plugin" COMPONENT dev)
configure_file("${ZOVTAR_PACKAGING_DIR}/zovtar-harness.pc.in"
  "${ZOVTAR_GENERATED_DIR}/zovtar-harness.pc" @ONLY)
install(FILES "${ZOVTAR_GENERATED_DIR}/zovtar-harness.pc"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/pkgconfig" COMPONENT dev)
# The toolchain file of the appliance (find_package gives its path as
# ZOVTAR_ARMHF_TOOLCHAIN) and the example plugins' sources, the lessons.
install(FILES "${CMAKE_SOURCE_DIR}/cmake/toolchains/armhf.cmake"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zovtar/toolchains" COMPONENT dev)
# The sources are installed as a plugin author builds them against the kit:
# the header as <zovtar/zovtar_plugin.h>, not by its path in this tree.
file(GLOB zovtar_example_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/plugins/examples/*.c")
foreach(source IN LISTS zovtar_example_sources)
  get_filename_component(name "${source}" NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  string(REPLACE "#include \"plugin/zovtar_plugin.h\"" "#include <zovtar/zovtar_plugin.h>" text
    "${text}")
  file(WRITE "${ZOVTAR_GENERATED_DIR}/examples/${name}" "${text}")
  install(FILES "${ZOVTAR_GENERATED_DIR}/examples/${name}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/zovtar/examples" COMPONENT dev)
endforeach()

# Targets made elsewhere in the tree, some of them only in some trees, are
# installed once the whole tree has been read, whatever the order of its
# folders: the example plugins, the monitor plugin and the two tools.
function(zovtar_install_targets)
  get_property(examples DIRECTORY "${CMAKE_SOURCE_DIR}/plugins/examples"
    PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS examples)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      install(TARGETS ${target} LIBRARY DESTINATION "${ZOVTAR_INSTALL_HOME}/examples"
        COMPONENT runtime)
    endif()
  endforeach()
  if(TARGET monitor)
    install(TARGETS monitor LIBRARY DESTINATION "${ZOVTAR_INSTALL_HOME}/plugins"
      COMPONENT runtime)
  endif()
  foreach(tool zovtar-monitor zovtar-check)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL zovtar_install_targets)

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zovtar)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ZOVTAR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOVTAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs and plugins link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zovtar)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
# The maintainer scripts: the service's steps as dh_installsystemd writes
# them (enable and start on install, restart on upgrade, stop on remove), the
# home made by postinst, the state removed on purge.
set(zovtar_maintainer_scripts "")
foreach(script postinst prerm postrm)
  configure_file("${ZOVTAR_PACKAGING_DIR}/${script}.in" "${ZOVTAR_GENERATED_DIR}/${script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  list(APPEND zovtar_maintainer_scripts "${ZOVTAR_GENERATED_DIR}/${script}")
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${zovtar_maintainer_scripts}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "core service of a digital video recorder
Zovtar loads the plugins in its plugins folder, runs the event bus between
them and supervises the process: clock jumps, memory throttling of video,
its settings file and status documents. It runs as a daemon under its
systemd unit, or in the foreground of a terminal.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zovtar-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The kit builds plugins for any architecture, the appliance's among them,
# beside a native daemon or none: one package for all, no dependency on the
# daemon (the template's test wants its checker, zovtar, when installed).
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "gcc | c-compiler, g++ | c++-compiler, cmake | pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "zovtar, gcc-arm-linux-gnueabihf")
set(CPACK_DEBIAN_DEV_DESCRIPTION "plugin kit of the Zovtar core service
The plugin interface header, a pkg-config file and a CMake package for
building Zovtar plugins, natively or for the appliance (armhf, with the
toolchain file it carries), the example plugins' sources, the plugin test
harness (a C library, built from its sources for the plugin's architecture,
that runs one plugin in a test's process by the core's rules), and the
template of a plugin project whose tests run the plugin checker and the
harness on the plugin it builds.")
# The architecture is the target's: a cross build makes a package for the
# appliance, and dpkg-shlibdeps looks for the target's libraries.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE ZOVTAR_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ZOVTAR_DEB_ARCH}")
  configure_file("${ZOVTAR_PACKAGING_DIR}/CPackCross.cmake.in"
    "${ZOVTAR_GENERATED_DIR}/CPackCross.cmake" @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE "${ZOVTAR_GENERATED_DIR}/CPackCross.cmake")
endif()
# CPack writes no Multi-Arch field: a script after it adds "Multi-Arch:
# foreign" to the kit, so that packages of any architecture may depend on it.
set(CPACK_POST_BUILD_SCRIPTS "${ZOVTAR_PACKAGING_DIR}/MultiArch.cmake")
include(CPack)
