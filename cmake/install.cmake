# Installation: the library with its soname links and headers, the I2C and utility libraries it
# and the programs need at run time, the programs and their man pages, a pkg-config file and a
# CMake package config for libfusekit.
include(CMakePackageConfigHelpers)

install(TARGETS fusekit boardi2c EXPORT fusekitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES include/fusekit/fusekit.h include/fusekit/result_code.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fusekit COMPONENT development)
install(TARGETS boardutil
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
if(TARGET fuseupdate)
  install(TARGETS fuseupdate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
  install(FILES updater/fuseupdate.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
endif()
if(TARGET fusekit-program)
  install(TARGETS fusekit-program RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
  install(FILES fusekit/fusekit.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
endif()
if(TARGET fusekit-check-jed)
  install(TARGETS fusekit-check-jed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES tools/check_jed/fusekit-check-jed.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
endif()

# The pkg-config file finds its prefix from its own place, so that a staged or relocated install
# (DESTDIR, --prefix at install time) stays usable.
file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(FUSEKIT_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
configure_file(cmake/fusekit.pc.in ${PROJECT_BINARY_DIR}/fusekit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fusekit.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/fusekit)
install(EXPORT fusekitTargets NAMESPACE fusekit:: DESTINATION ${config_dir}
  COMPONENT development)
configure_package_config_file(cmake/fusekitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fusekitConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fusekitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fusekitConfig.cmake
  ${PROJECT_BINARY_DIR}/fusekitConfigVersion.cmake
  DESTINATION ${config_dir} COMPONENT development)

# The simulated device: its drop-in I2C library in a private folder (it must never replace the
# board's own; a program uses it through LD_LIBRARY_PATH), its state file tool and the fuse file
# writer.
if(FUSEKIT_INSTALL_SIM)
  install(TARGETS boardi2c_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/fusekit-sim
    COMPONENT sim NAMELINK_SKIP)
  install(TARGETS fusekit-sim fusekit-make-jed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT sim)
  install(FILES sim/fusekit-sim.1 tools/jed_writer/fusekit-make-jed.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
endif()
