# halvory_area(<name> DIRS <folders...> [EXCLUDE <files...>])
# Builds the static library halvory_<name> from every source and header below
# the given folders, so that adding a file needs no change here.
function(halvory_area name)
  cmake_parse_arguments(A "" "" "DIRS;EXCLUDE" ${ARGN})
  set(files)
  foreach(dir ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM files ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  # An area without sources yet still yields a library, so links stay stable.
  set(stub ${CMAKE_BINARY_DIR}/generated/area_${name}.cpp)
  file(CONFIGURE OUTPUT ${stub}
       CONTENT "// Keeps the ${name} library non-empty.\nnamespace halvory_area_${name} { int anchor = 0; }\n")
  add_library(halvory_${name} STATIC ${files} ${stub})
  target_link_libraries(halvory_${name} PUBLIC halvory_deps)
endfunction()
