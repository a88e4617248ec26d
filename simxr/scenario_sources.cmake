# The sources of simxr's scenario reader and of the world it describes: in
# the runtime, and in the fuzz harness that reads scenarios without it.
set(SIMXR_SCENARIO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/replay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/world.cpp)
