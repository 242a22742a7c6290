# SPDX-License-Identifier: MIT
# What the platform offers beyond POSIX. Each check turns on a path in the
# client's code; without it the plain POSIX path beside it is built.
include(CheckSymbolExists)
include(CMakePushCheckState)

# An asynchronous name look-up (glibc), announced through a signalfd, lets an
# interrupt cut the wait for a slow resolver.
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(getaddrinfo_a netdb.h CLIENT_GETADDRINFO_A_IN_LIBC)
if(NOT CLIENT_GETADDRINFO_A_IN_LIBC)
  set(CMAKE_REQUIRED_LIBRARIES anl)
  check_symbol_exists(getaddrinfo_a netdb.h CLIENT_GETADDRINFO_A_IN_LIBANL)
endif()
check_symbol_exists(signalfd sys/signalfd.h CLIENT_HAVE_SIGNALFD)
cmake_pop_check_state()
if((CLIENT_GETADDRINFO_A_IN_LIBC OR CLIENT_GETADDRINFO_A_IN_LIBANL) AND CLIENT_HAVE_SIGNALFD)
  target_compile_definitions(client_core PRIVATE CLIENT_HAVE_GETADDRINFO_A=1)
  # dlopen, to load libgcc_s before the look-up's helper thread needs it.
  target_link_libraries(client_core PUBLIC ${CMAKE_DL_LIBS})
  if(CLIENT_GETADDRINFO_A_IN_LIBANL)
    target_link_libraries(client_core PUBLIC anl)
  endif()
endif()
