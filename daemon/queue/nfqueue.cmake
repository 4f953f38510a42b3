# The kernel's packet queue binding, on libmnl and libnetfilter_queue.
# Included by the daemon's build and by the benchmarks and tests that drive
# the real queue; the guard defines the target once whoever includes first.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
# GLOBAL: the static library's users in other directories link these too.
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)
pkg_check_modules(NFQ REQUIRED IMPORTED_TARGET GLOBAL libnetfilter_queue)

add_library(veskorin_nfqueue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nfqueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verdict_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verdict_runs.cpp
)
target_link_libraries(veskorin_nfqueue PUBLIC veskorin_boundary PRIVATE PkgConfig::MNL PkgConfig::NFQ)
