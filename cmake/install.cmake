# cmake --install: the tools, their man pages, the libraries with their
# headers, and a CMake package for find_package(heightmap).
include(CMakePackageConfigHelpers)

set(heightmap_libraries heightmap)
if(TARGET heightmap_export)
  list(APPEND heightmap_libraries heightmap_export)
endif()

install(TARGETS ${heightmap_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET heightmap_gdal)
  install(TARGETS heightmap_gdal LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/heightmap)
endif()
install(TARGETS ${heightmap_libraries} EXPORT heightmapTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers are installed with their libraries (cmake/public_headers.cmake).
foreach(tool IN LISTS heightmap_tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${tool}.1)
    install(FILES man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

set(heightmap_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/heightmap)
install(EXPORT heightmapTargets NAMESPACE heightmap:: DESTINATION ${heightmap_package_dir})
configure_package_config_file(cmake/heightmapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/heightmapConfig.cmake INSTALL_DESTINATION ${heightmap_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/heightmapConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/heightmapConfig.cmake
  ${PROJECT_BINARY_DIR}/heightmapConfigVersion.cmake cmake/FindGeoTIFF.cmake cmake/FindLibdeflate.cmake
  DESTINATION ${heightmap_package_dir})

# The server that gives a pyramid the headers a browser on another origin needs,
# and the globe page to put beside a pyramid.
install(PROGRAMS scripts/serve_tiles.py DESTINATION ${CMAKE_INSTALL_DATADIR}/heightmap)
install(FILES docs/globe.html DESTINATION ${CMAKE_INSTALL_DATADIR}/heightmap)
