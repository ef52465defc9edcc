# What `cmake --install` puts under the prefix, in the GNUInstallDirs layout.
#
#   component     Linux                                   Windows
#   tools         bin/qgrid                               bin/qgrid.exe
#   library       lib/libqorlex3.so.1 (and .so.1.0.0)     bin/qorlex3.ghl (the host plug-in)
#   development   include/qorlex3.h                       include/qorlex3.h
#                 lib/libqorlex3.so, lib/pkgconfig/qorlex3.pc,
#                 lib/cmake/qorlex3/ (find_package(qorlex3) -> qorlex3::qorlex3)
#   python        installed by python/CMakeLists.txt beside its own targets
#
# Not installed: the Linux build of the plug-in (qorlex3.ghl) and the stand-in companion
# (sxgrid.rhl), nor any test program. The Linux plug-in exists so that tests and `qgrid demo`
# can drive the host interface; no Linux host loads it. The stand-in imitates a library of
# the host's vendor and must never be mistaken for it on a user's system. On Windows the
# plug-in is the product; the companion it loads comes with the host.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${CMAKE_SOURCE_DIR}/include/qorlex3.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS qgrid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

if(WIN32)
  # The plug-in exports only the host's twenty GH_/RH_ entry points: there is no import
  # library for the grid access calls, and the one the linker makes for the entry points
  # is not installed (the host looks them up by name).
  install(TARGETS qorlex3_ghl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
  return()
endif()

set(qx_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qorlex3)
install(TARGETS qorlex3 EXPORT qorlex3Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qorlex3Targets NAMESPACE qorlex3:: DESTINATION ${qx_package_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/qorlex3Config.cmake.in
  ${CMAKE_BINARY_DIR}/package/qorlex3Config.cmake INSTALL_DESTINATION ${qx_package_dir})
# The SONAME changes with the major version; so does compatibility.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/qorlex3ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/qorlex3Config.cmake
              ${CMAKE_BINARY_DIR}/package/qorlex3ConfigVersion.cmake
        DESTINATION ${qx_package_dir} COMPONENT development)

# The pkg-config file names the prefix the files are installed under, which
# `cmake --install --prefix` may choose after configuring: it is written at install time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(qx_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(qx_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(qx_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(qx_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A pkg-config file made at install time from cmake/package/NAME.pc.in. Outside the system's
# own prefixes the loader would not find the library a consumer links: there its flags carry a
# run path to the prefix's library folder.
function(qx_install_pkg_config name)
  set(pc_file ${CMAKE_BINARY_DIR}/package/${name}.pc)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL \"/usr\" OR prefix STREQUAL \"/\")
      set(rpath \"\")
    else()
      set(rpath \" -Wl,-rpath,\\\${libdir}\")
    endif()
    set(libdir [[${qx_pc_libdir}]])
    set(includedir [[${qx_pc_includedir}]])
    set(version [[${PROJECT_VERSION}]])
    configure_file([[${CMAKE_SOURCE_DIR}/cmake/package/${name}.pc.in]] [[${pc_file}]] @ONLY)
    " COMPONENT development)
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
qx_install_pkg_config(qorlex3)

# libqorlex3-formats (where libtiff is): the conversions' library, its header and pkg-config
# file (qorlex3-formats, requiring qorlex3), and the target qorlex3::formats in the same CMake
# package.
if(TARGET qorlex3_formats)
  install(FILES ${CMAKE_SOURCE_DIR}/include/qorlex3_formats.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  set_target_properties(qorlex3_formats PROPERTIES EXPORT_NAME formats)
  install(TARGETS qorlex3_formats EXPORT qorlex3Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                  NAMELINK_COMPONENT development
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  qx_install_pkg_config(qorlex3-formats)
endif()
