# SPDX-License-Identifier: MIT
# What the platform offers beyond POSIX. Each check that passes turns on a
# fast path in the code (a CLIENT_HAVE_* definition); where it fails, the
# plain POSIX path beside it is built. -DCLIENT_PORTABLE=ON skips every check,
# so that the plain paths can be built and tested on Linux too.
include(CheckCXXSourceCompiles)
include(CheckSymbolExists)
include(CMakePushCheckState)

option(CLIENT_PORTABLE "Build only the POSIX paths, none of the Linux and glibc fast paths" OFF)

# Every check reports one line, the check and its result, at each configure
# (CMake's own lines appear only when a result is not cached yet).
# tests/platform_test.cpp holds the results against what the platform offers.
function(client_platform_report definition what found)
  if(CLIENT_PORTABLE)
    set(result "off (portable build)")
  elseif(found)
    set(result "yes")
  else()
    set(result "no")
  endif()
  message(STATUS "Platform check ${definition} (${what}): ${result}")
endfunction()

# client_platform_check(DEFINITION TARGET SYMBOL HEADER...): defines
# DEFINITION=1 on TARGET when SYMBOL is declared by the headers.
function(client_platform_check definition target symbol)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT CLIENT_PORTABLE)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
    check_symbol_exists(${symbol} "${ARGN}" ${definition})
    cmake_pop_check_state()
    if(${definition})
      target_compile_definitions(${target} PRIVATE ${definition}=1)
    endif()
  endif()
  client_platform_report(${definition} "${symbol} in ${ARGN}" "${${definition}}")
endfunction()

# The relay and the upload inside the kernel, and the kernel's own drop.
client_platform_check(CLIENT_HAVE_SPLICE client_core splice fcntl.h)
client_platform_check(CLIENT_HAVE_SENDFILE client_core sendfile sys/sendfile.h)
client_platform_check(CLIENT_HAVE_F_SETPIPE_SZ client_core F_SETPIPE_SZ fcntl.h)
# The load's event loops wait on their connections with epoll (poll elsewhere).
client_platform_check(CLIENT_HAVE_EPOLL client_core epoll_create1 sys/epoll.h)
if(TARGET client_core)
  if(NOT CLIENT_PORTABLE)
    # Only Linux drops a TCP socket's bytes unread for recv(MSG_TRUNC).
    check_cxx_source_compiles("
      #include <sys/socket.h>
      #ifndef __linux__
      #error not Linux
      #endif
      int main() { return MSG_TRUNC; }" CLIENT_HAVE_MSG_TRUNC_DRAIN)
    if(CLIENT_HAVE_MSG_TRUNC_DRAIN)
      target_compile_definitions(client_core PRIVATE CLIENT_HAVE_MSG_TRUNC_DRAIN=1)
    endif()
  endif()
  client_platform_report(CLIENT_HAVE_MSG_TRUNC_DRAIN "MSG_TRUNC on Linux" "${CLIENT_HAVE_MSG_TRUNC_DRAIN}")
endif()
# An anonymous file for a body that is stored first, and the file calls.
client_platform_check(CLIENT_HAVE_O_TMPFILE client_core O_TMPFILE fcntl.h)
client_platform_check(CLIENT_HAVE_MKOSTEMP client_core mkostemp stdlib.h)
client_platform_check(CLIENT_HAVE_SOCK_NONBLOCK client_core SOCK_NONBLOCK sys/socket.h)
# The one waiting routine: ppoll, else pselect; precise wake-ups.
client_platform_check(CLIENT_HAVE_PPOLL client_core ppoll poll.h)
client_platform_check(CLIENT_HAVE_TIMER_SLACK client_core PR_SET_TIMERSLACK sys/prctl.h)
# A password held: no core dump and no view of the memory from outside, and
# wiping that the compiler keeps.
client_platform_check(CLIENT_HAVE_PR_SET_DUMPABLE client_core PR_SET_DUMPABLE sys/prctl.h)
client_platform_check(CLIENT_HAVE_EXPLICIT_BZERO client_core explicit_bzero string.h)
# The error names of the support library's xerrtext.
client_platform_check(CLIENT_HAVE_STRERRORNAME_NP client_support_objects strerrorname_np string.h)

# An asynchronous name look-up (glibc), announced through a signalfd, lets an
# interrupt cut the wait for a slow resolver; elsewhere getaddrinfo blocks.
if(TARGET client_core AND NOT CLIENT_PORTABLE)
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
    if(CLIENT_GETADDRINFO_A_IN_LIBANL)
      target_link_libraries(client_core PUBLIC anl)
    endif()
    # dlopen, to load libgcc_s before the look-up's helper thread needs it.
    target_link_libraries(client_core PUBLIC ${CMAKE_DL_LIBS})
    set(CLIENT_HAVE_GETADDRINFO_A ON)
  endif()
endif()
if(TARGET client_core)
  client_platform_report(CLIENT_HAVE_GETADDRINFO_A "getaddrinfo_a in netdb.h, signalfd in sys/signalfd.h"
    "${CLIENT_HAVE_GETADDRINFO_A}")
endif()
