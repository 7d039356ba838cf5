# One static library per source folder, made of the folder's own .cpp files
# (not its subfolders). A folder without sources yet is an interface library.
function(ugw_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${UGW_WARNINGS}>)
    target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN} Threads::Threads)
  endif()
endfunction()

# One executable per .cpp file of a folder, named <prefix><file stem>.
function(ugw_programs_per_file out_var dir prefix)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  set(made)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${prefix}${stem} ${src})
    target_compile_options(${prefix}${stem} PRIVATE ${UGW_WARNINGS})
    ugw_lean_debug_info(${prefix}${stem})
    list(APPEND made ${prefix}${stem})
  endforeach()
  set(${out_var} ${made} PARENT_SCOPE)
endfunction()

# Test programs, benchmarks and fuzz targets keep line tables (backtraces, sanitizer
# reports and profiles name file and line) but not the variable locations of full -g,
# which make up about a third of their compile time. Libraries and programs keep the
# build type's -g.
function(ugw_lean_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endfunction()
