# Our own code builds warning-free; third-party headers are included as system headers.
add_library(pilsar_warnings INTERFACE)
target_compile_options(pilsar_warnings INTERFACE -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
