# The hash table and shared-memory table benchmarks measure against Abseil's
# Swiss table; without Abseil (libabsl-dev, .ci/packages.d/hash) they are left
# out of the build.
find_package(absl QUIET)
if(absl_FOUND)
  target_link_libraries(bench_hashtable PRIVATE absl::hash absl::raw_hash_set)
  target_link_libraries(bench_shmdb PRIVATE absl::hash absl::raw_hash_set)
else()
  message(STATUS "Abseil not found: bench_hashtable and bench_shmdb are not built (install libabsl-dev)")
  set_target_properties(bench_hashtable bench_shmdb PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

# The JSON rendering benchmark measures against RapidJSON's Writer (header
# only; rapidjson-dev, .ci/packages.d/render).
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/writer.h)
if(NOT RAPIDJSON_INCLUDE_DIR)
  message(STATUS "RapidJSON not found: bench_json_render is not built (install rapidjson-dev)")
  set_target_properties(bench_json_render PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

target_link_libraries(bench_ugw_batch PRIVATE fakegwd)
target_link_libraries(bench_shmdb PRIVATE shm_writer)

# The flow benchmark starts the data-plane stand-in.
target_compile_definitions(bench_flow_setup PRIVATE UGW_BIN_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_flow_setup fernrelayd)

# The MAC authentication benchmark starts the stand-in too (and FreeRADIUS
# and radclient, when they are installed).
target_compile_definitions(bench_radius_flows PRIVATE UGW_BIN_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_radius_flows fernrelayd)
