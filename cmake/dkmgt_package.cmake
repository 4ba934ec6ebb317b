# The Debian packages, made by CPack from the install components (scripts/package):
#   libdkmgt1     runtime  the shared library
#   libdkmgt-dev  dev      header, static library, pkg-config file, CMake package
#   dkmgt         tool     the tool, its manual page and its bash completion
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, so the libraries go to the
# multiarch folder.
set(DKMGT_DEB_MAINTAINER "dkmgt developers <maintainers@dkmgt.example>"
  CACHE STRING "Maintainer field of the Debian packages")

# Debian's copyright file and changelog in every package's doc folder. The
# changelog's date is SOURCE_DATE_EPOCH's when set, so rebuilds match.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP DKMGT_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  string(TIMESTAMP DKMGT_DEB_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
endif()
set(DKMGT_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${DKMGT_DEB_DIR}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${DKMGT_DEB_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${DKMGT_DEB_DIR}/changelog
  OUTPUT_FILE ${DKMGT_DEB_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
# The shared library activates the loader cache's trigger.
file(WRITE ${DKMGT_DEB_DIR}/triggers "activate-noawait ldconfig\n")

set(DKMGT_DEB_COMPONENTS runtime dev tool)
set(DKMGT_DEB_PACKAGES libdkmgt${DKMGT_SOVERSION} libdkmgt-dev dkmgt)
foreach(component package IN ZIP_LISTS DKMGT_DEB_COMPONENTS DKMGT_DEB_PACKAGES)
  install(FILES ${DKMGT_DEB_DIR}/copyright ${DKMGT_DEB_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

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
