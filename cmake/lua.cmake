# LuaJIT's headers, and the Lua library under the name the server gives it: lua_shared_srv.so.
find_package(Threads REQUIRED)

find_path(LUAJIT_INCLUDE_DIR lua.hpp PATH_SUFFIXES luajit-2.1 REQUIRED)
add_library(lua_headers INTERFACE)
target_include_directories(lua_headers SYSTEM INTERFACE ${LUAJIT_INCLUDE_DIR})

set(LUA_SHARED_SRV ${CMAKE_BINARY_DIR}/lua_shared_srv.so)
if(DREZINATOR_LUA_LIBRARY)
  # An operator's build against the server's own library.
  set(lua_library_file ${DREZINATOR_LUA_LIBRARY})
else()
  # Stand-in: Debian's LuaJIT of the target architecture.
  find_library(LUAJIT_SHARED NAMES libluajit-5.1.so.2 luajit-5.1 REQUIRED)
  set(lua_library_file ${LUAJIT_SHARED})
endif()
# The linker records a library's own soname as the NEEDED entry, and the given file may carry
# another (Debian's LuaJIT has libluajit-5.1.so.2, upstream's libluajit.so) or none. The copy
# the module is linked against carries lua_shared_srv.so, the name the server's library goes
# by, so that the module never asks the loader for any other Lua library.
find_program(PATCHELF patchelf REQUIRED)
add_custom_command(OUTPUT ${LUA_SHARED_SRV}
  COMMAND ${CMAKE_COMMAND} -E copy ${lua_library_file} ${LUA_SHARED_SRV}.tmp
  COMMAND ${PATCHELF} --set-soname lua_shared_srv.so ${LUA_SHARED_SRV}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${LUA_SHARED_SRV}.tmp ${LUA_SHARED_SRV}
  DEPENDS ${lua_library_file}
  COMMENT "Making lua_shared_srv.so from ${lua_library_file}")
add_custom_target(lua_shared_srv_file DEPENDS ${LUA_SHARED_SRV})

# Linked by name, so that the dynamic section says NEEDED lua_shared_srv.so and no path.
add_library(lua_shared_srv INTERFACE)
add_dependencies(lua_shared_srv lua_shared_srv_file)
target_link_options(lua_shared_srv INTERFACE -L${CMAKE_BINARY_DIR})
target_link_libraries(lua_shared_srv INTERFACE -l:lua_shared_srv.so)
