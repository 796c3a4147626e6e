# The Python module `heightmap` (pybind11), built when pybind11, the Python
# headers and an interpreter with numpy are found. The libraries it links are
# then built position-independent.
function(heightmap_python_has_numpy result candidate)
  execute_process(COMMAND ${candidate} -c "import numpy"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(HEIGHTMAP_PYTHON NAMES python3 VALIDATOR heightmap_python_has_numpy)
if(NOT HEIGHTMAP_PYTHON)
  message(STATUS "Python module not built: no python3 with numpy (Debian: python3-numpy)")
  return()
endif()
set(PYBIND11_FINDPYTHON ON)
set(Python_EXECUTABLE ${HEIGHTMAP_PYTHON})
find_package(pybind11 2.10 CONFIG QUIET)
if(NOT pybind11_FOUND OR NOT Python_Development.Module_FOUND)
  message(STATUS "Python module not built: pybind11 or the Python headers not found (Debian: pybind11-dev python3-dev)")
  return()
endif()

# The tools' option rows (heightmap_cli) check the keywords too.
set_target_properties(heightmap heightmap_export heightmap_cli PROPERTIES POSITION_INDEPENDENT_CODE ON)
pybind11_add_module(heightmap_python MODULE NO_EXTRAS python/heightmap_module.cpp python/array_input.cpp
  python/termination_cover.cpp python/interrupt_stop.cpp python/tiles_entry.cpp python/keywords.cpp)
set_target_properties(heightmap_python PROPERTIES OUTPUT_NAME heightmap
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/python)
target_link_libraries(heightmap_python PRIVATE heightmap_export heightmap_cli)
target_compile_definitions(heightmap_python PRIVATE HEIGHTMAP_VERSION="${PROJECT_VERSION}")
heightmap_compile_options(heightmap_python)
# Editors complete the names from the stubs beside the module.
configure_file(python/heightmap.pyi ${PROJECT_BINARY_DIR}/python/heightmap.pyi COPYONLY)
set(HEIGHTMAP_PYTHON_MODULE_DIR ${PROJECT_BINARY_DIR}/python)

set(HEIGHTMAP_PYTHON_INSTALL_DIR
  "${CMAKE_INSTALL_LIBDIR}/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/site-packages"
  CACHE STRING "Where cmake --install puts the Python module, under the prefix")
if(HEIGHTMAP_INSTALL)
  install(TARGETS heightmap_python LIBRARY DESTINATION ${HEIGHTMAP_PYTHON_INSTALL_DIR})
  install(FILES python/heightmap.pyi DESTINATION ${HEIGHTMAP_PYTHON_INSTALL_DIR})
endif()
message(STATUS "Python module: ${HEIGHTMAP_PYTHON_MODULE_DIR} (installed to <prefix>/${HEIGHTMAP_PYTHON_INSTALL_DIR})")
