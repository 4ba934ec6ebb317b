# The Debian packages, made by CPack from the install components (scripts/package):
#   libdkmgt1     runtime  the shared library
#   libdkmgt-dev  dev      header, static library, pkg-config file, CMake package
#   dkmgt         tool     the tool, its manual page and its bash completion
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, so the libraries go to the
# multiarch folder.
# GNUInstallDirs picks the multiarch folder for a native build only.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  message(FATAL_ERROR "the Debian packages install into lib/${CMAKE_LIBRARY_ARCHITECTURE}, not "
    "${CMAKE_INSTALL_LIBDIR}: configure with -DCMAKE_INSTALL_LIBDIR=lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(DKMGT_DEB_MAINTAINER "dkmgt developers <maintainers@dkmgt.example>"
  CACHE STRING "Maintainer field of the Debian packages")

# Debian's copyright file and changelog, NOTICE and CHANGELOG.md in every
# package's doc folder, compressed without names or times (gzip -n): the
# libdkmgt1 and libdkmgt-dev of every architecture ship them byte for byte
# alike (Multi-Arch: same).
set(DKMGT_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
# The Debian changelog has one entry per release of CHANGELOG.md, newest
# first, the first being this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md DKMGT_RELEASES REGEX "^## [0-9]")
list(TRANSFORM DKMGT_RELEASES REPLACE "^## ([^ ]+).*" "\\1")
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog DKMGT_DEB_RELEASES REGEX "^dkmgt \\(")
list(TRANSFORM DKMGT_DEB_RELEASES REPLACE "^dkmgt \\(([^)]+)\\).*" "\\1")
list(GET DKMGT_RELEASES 0 DKMGT_NEWEST_RELEASE)
if(NOT DKMGT_RELEASES STREQUAL DKMGT_DEB_RELEASES OR NOT DKMGT_NEWEST_RELEASE STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog lists ${DKMGT_DEB_RELEASES}, CHANGELOG.md "
    "${DKMGT_RELEASES}: both list every release, newest first, the first being ${PROJECT_VERSION}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${DKMGT_DEB_DIR}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${DKMGT_DEB_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${DKMGT_DEB_DIR}/changelog
  OUTPUT_FILE ${DKMGT_DEB_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${DKMGT_DEB_DIR}/CHANGELOG.md.gz COMMAND_ERROR_IS_FATAL ANY)
# The shared library activates the loader cache's trigger; scripts/package
# takes out the postinst and postrm that CPack writes to call ldconfig.
file(WRITE ${DKMGT_DEB_DIR}/triggers "activate-noawait ldconfig\n")

# A package per component; a new one is a line in each of these lists (and
# its description below). Multi-Arch: "same" for a package whose files of
# different architectures may sit side by side, "-" for none; CPack has no
# field for it, scripts/package writes it from the file multi-arch.
set(DKMGT_DEB_COMPONENTS runtime dev tool)
set(DKMGT_DEB_PACKAGES libdkmgt${DKMGT_SOVERSION} libdkmgt-dev dkmgt)
set(DKMGT_DEB_MULTI_ARCH same same -)
set(DKMGT_DEB_MULTI_ARCH_LINES "")
foreach(component package multi_arch IN ZIP_LISTS DKMGT_DEB_COMPONENTS DKMGT_DEB_PACKAGES
        DKMGT_DEB_MULTI_ARCH)
  install(FILES ${DKMGT_DEB_DIR}/copyright ${DKMGT_DEB_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/NOTICE
    ${DKMGT_DEB_DIR}/CHANGELOG.md.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  string(APPEND DKMGT_DEB_MULTI_ARCH_LINES "${package} ${multi_arch}\n")
endforeach()
file(WRITE ${DKMGT_DEB_DIR}/multi-arch "${DKMGT_DEB_MULTI_ARCH_LINES}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dkmgt)
set(CPACK_PACKAGE_VENDOR "dkmgt developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DKMGT_DEB_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${DKMGT_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Dependencies on the system's libraries from dpkg-shlibdeps; the build
# folder lets it find libdkmgt.so.1 for the tool (whose dependency on
# libdkmgt1 is written out below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# shlibs: a host built against 1.2.0 needs libdkmgt1 (>= 1.2.0).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${DKMGT_DEB_DIR}/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "flash image and upgrade image management library
dkmgt builds flash images and signed upgrade images from a firmware model,
decides whether an upgrade image may be installed on a device, applies an
accepted upgrade in place to a flash image file, copies single partitions in
and out of a flash image file and writes short reports, for devices that
keep their firmware in flash.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libdkmgt${DKMGT_SOVERSION} (= ${PROJECT_VERSION}), libcjson-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION "flash image and upgrade image management library - development files
dkmgt builds flash images and signed upgrade images from a firmware model,
decides whether an upgrade image may be installed on a device and applies
an accepted upgrade in place to a flash image file.
.
This package contains the C header, the static library, the pkg-config
file and the CMake package.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libdkmgt${DKMGT_SOVERSION} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "build, sign, inspect, check and apply firmware images
The dkmgt command-line tool builds flash images and upgrade images from a
firmware model in JSON, signs upgrade images, inspects them, says whether a
device accepts an upgrade image, shows and applies an upgrade to a flash
image file in place, copies single partitions and writes the library's
reports. It uses the dkmgt library.")

include(CPack)
