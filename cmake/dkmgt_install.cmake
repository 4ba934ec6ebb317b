# Install rules, the pkg-config file and the CMake package. Components follow
# the Debian packages (cmake/dkmgt_package.cmake): "runtime" is libdkmgt1,
# "dev" libdkmgt-dev, "tool" dkmgt.
install(TARGETS dkmgt dkmgt_static EXPORT dkmgtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/dkmgt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)

set(DKMGT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dkmgt)
install(EXPORT dkmgtTargets NAMESPACE dkmgt:: DESTINATION ${DKMGT_CMAKE_DIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dkmgtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dkmgtConfig.cmake INSTALL_DESTINATION ${DKMGT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dkmgtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dkmgtConfig.cmake ${PROJECT_BINARY_DIR}/dkmgtConfigVersion.cmake
  DESTINATION ${DKMGT_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# it is right under any --prefix, DESTDIR or unpacked package; only absolute
# install folders are written as they stand.
set(DKMGT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DKMGT_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(DKMGT_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(DKMGT_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH DKMGT_PC_UP /prefix/${DKMGT_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" DKMGT_PC_UP "${DKMGT_PC_UP}")
  set(DKMGT_PC_PREFIX "\${pcfiledir}/${DKMGT_PC_UP}")
  set(DKMGT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(DKMGT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(DKMGT_PC_LIBS_PRIVATE ${DKMGT_CXX_RUNTIME})
list(TRANSFORM DKMGT_PC_LIBS_PRIVATE PREPEND -l)
list(JOIN DKMGT_PC_LIBS_PRIVATE " " DKMGT_PC_LIBS_PRIVATE)
string(APPEND DKMGT_PC_LIBS_PRIVATE " -pthread")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dkmgt.pc.in ${PROJECT_BINARY_DIR}/dkmgt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dkmgt.pc DESTINATION ${DKMGT_PC_DIR} COMPONENT dev)

# The legal and history files. The Debian packages carry the license in the
# form Debian asks for (copyright) and a Debian changelog beside them.
if(DKMGT_PACKAGE)
  include(${PROJECT_SOURCE_DIR}/cmake/dkmgt_package.cmake)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
endif()
