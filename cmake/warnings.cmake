# One INTERFACE target carries the warning and sanitizer flags for everything we build.
add_library(depot_warnings INTERFACE)
target_compile_options(depot_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
  $<$<BOOL:${DEPOT_WERROR}>:-Werror>)
if(DEPOT_FUZZ)
  target_compile_options(depot_warnings INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  target_link_options(depot_warnings INTERFACE -fsanitize=address,undefined)
  # The reactor tells the address sanitizer of its fiber switches, as in the sanitized test build.
  target_compile_definitions(depot_warnings INTERFACE DEPOT_SANITIZE=1)
endif()
if(DEPOT_SANITIZE)
  target_compile_options(depot_warnings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
    # The dynamic-type check probes memory through a pipe of its own and reports false failures
    # whenever the process has no descriptor left, which the server must survive.
    -fno-sanitize=vptr)
  target_compile_definitions(depot_warnings INTERFACE DEPOT_SANITIZE=1)
  target_link_options(depot_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(DEPOT_SANITIZE_THREAD)
  if(DEPOT_SANITIZE OR DEPOT_FUZZ)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # The reactor announces its fiber switches only in this build (DEPOT_SANITIZE_THREAD).
  target_compile_options(depot_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_definitions(depot_warnings INTERFACE DEPOT_SANITIZE_THREAD=1)
  target_link_options(depot_warnings INTERFACE -fsanitize=thread)
endif()
