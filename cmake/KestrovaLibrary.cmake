# kestrova_add_library(<folder> [DEPS <targets>...])
# One library target per source folder, named kestrova_<folder>; the sources are the folder's
# .cpp files (sub-folders included), so adding a file needs no edit here.
function(kestrova_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kestrova_${folder} ${sources})
  target_include_directories(kestrova_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrova_${folder} PUBLIC kestrova_build_flags ${ARG_DEPS})
endfunction()
