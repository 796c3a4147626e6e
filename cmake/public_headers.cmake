# The public headers of one library, read from src/public_headers.txt: the
# build tree's include directory gets a forwarding header at
# <heightmap/PATH> and at the header's earlier name, and the install rules
# copy the header itself to <heightmap/PATH> beside a forwarder at the old one.
set(heightmap_include_dir ${PROJECT_BINARY_DIR}/include)

# The paths under src/ that `library` lists, in the file's order.
function(heightmap_listed_headers library out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/public_headers.txt lines REGEX "^[a-z]")
  set(paths)
  foreach(line IN LISTS lines)
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 owner)
    list(GET fields 1 path)
    if(owner STREQUAL library)
      list(APPEND paths ${path})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

function(heightmap_public_headers target library)
  heightmap_listed_headers(${library} headers)
  if(library STREQUAL "heightmap")
    set(old_dir heightmap)
  else()
    set(old_dir heightmap/${library})
  endif()
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    get_filename_component(stage ${header} DIRECTORY)
    file(CONFIGURE OUTPUT ${heightmap_include_dir}/heightmap/${header}
      CONTENT "#include \"${PROJECT_SOURCE_DIR}/src/${header}\"\n")
    if(NOT "${old_dir}/${name}" STREQUAL "heightmap/${header}")
      set(forward "// An earlier name of <heightmap/${header}>, kept for the callers that use it.\n#pragma once\n#include <heightmap/${header}>\n")
      file(CONFIGURE OUTPUT ${heightmap_include_dir}/${old_dir}/${name} CONTENT "${forward}")
      if(HEIGHTMAP_INSTALL)
        install(FILES ${heightmap_include_dir}/${old_dir}/${name} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${old_dir})
      endif()
    endif()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/${header})
    if(HEIGHTMAP_INSTALL)
      install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/heightmap/${stage})
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${heightmap_include_dir}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
