# kestrova_add_library(<folder> [DEPS <targets>...] [EXCLUDE <files>...])
# One library target per source folder, named kestrova_<folder>; the sources are the folder's
# .cpp files (sub-folders included), so adding a file needs no edit here. EXCLUDE names files,
# relative to the folder, that stay out of the library: a program's entry above all, since a
# static archive holding a `main` gives it to every program linked with it (a test program
# would run the daemon's main instead of its tests).
function(kestrova_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(kestrova_${folder} ${sources})
  target_include_directories(kestrova_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrova_${folder} PUBLIC kestrova_build_flags ${ARG_DEPS})
endfunction()
