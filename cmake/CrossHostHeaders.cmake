# Header-only libraries of the build machine, for a cross build. Their
# Debian packages install into /usr/include, which must not be on a cross
# compiler's include path (the host's C library headers live there too), so
# each library's own folder is linked into a private include directory.
set(TAVRIN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TAVRIN_HOST_HEADERS})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is not installed (scripts/install-deps.sh)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${TAVRIN_HOST_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TAVRIN_HOST_HEADERS})
