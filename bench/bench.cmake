# Benchmark programs: they print figures, they assert nothing. Each source is named here: a
# missing file stops the configure. dispatch_bench, archive_bench and parsers_bench are Google
# Benchmark programs (Debian libbenchmark-dev); throughput_bench, midnight_bench and soak run
# the real binary.
find_package(benchmark REQUIRED)

function(brindleaf_bench name)
    cmake_parse_arguments(B "" "" "SOURCES" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE brindleaf_testkit)
    add_dependencies(${name} brindleaf)
endfunction()

brindleaf_bench(archive_bench SOURCES bench/archive_bench.cpp)
brindleaf_bench(dispatch_bench SOURCES bench/dispatch_bench.cpp)
target_link_libraries(archive_bench PRIVATE benchmark::benchmark)
target_link_libraries(dispatch_bench PRIVATE benchmark::benchmark)
# The RELP session and the HOSTNAME field, per message.
brindleaf_bench(parsers_bench SOURCES bench/parsers_bench.cpp)
target_link_libraries(parsers_bench PRIVATE benchmark::benchmark)
brindleaf_bench(throughput_bench SOURCES
    bench/throughput/main.cpp
    bench/throughput/common.cpp
    bench/throughput/load.cpp
    bench/throughput/readback.cpp
    bench/throughput/run.cpp
    bench/throughput/report.cpp)
target_include_directories(throughput_bench PRIVATE bench)
brindleaf_bench(soak SOURCES bench/soak.cpp)
# The roll-over at midnight under load, with and without a day of files to archive; it reuses
# the throughput benchmark's load generator and read-back.
brindleaf_bench(midnight_bench SOURCES
    bench/midnight.cpp
    bench/throughput/common.cpp
    bench/throughput/load.cpp
    bench/throughput/readback.cpp)
target_include_directories(midnight_bench PRIVATE bench)
# TLS beside TCP: RSS with idle connections, full handshakes a second.
brindleaf_bench(tls_bench SOURCES bench/tls_bench.cpp)
# RELP with rsyslog's omrelp as the client: the table of restarts, a kill and a full disk, and
# the throughput beside TCP and rsyslog's own imrelp.
brindleaf_bench(relp_bench SOURCES bench/relp_bench.cpp)
# Restarts and a crash under load, with the socket handed over (LISTEN_FDS) and without; it
# reuses the throughput benchmark's load generator and read-back. Over TCP (--transport tcp)
# it plays the service manager's descriptor store, with the kit's stream load and rsyslog.
brindleaf_bench(handover_bench SOURCES
    bench/handover.cpp
    bench/throughput/common.cpp
    bench/throughput/load.cpp
    bench/throughput/readback.cpp)
target_include_directories(handover_bench PRIVATE bench)
# A flood beside quiet senders on a small tmpfs (root), with limits and without.
brindleaf_bench(flood_bench SOURCES bench/flood.cpp)
# What the limits cost a message when set and not reached: the rate table, the day limit.
brindleaf_bench(limits_bench SOURCES bench/limits_bench.cpp)
target_include_directories(limits_bench PRIVATE bench)
target_link_libraries(limits_bench PRIVATE benchmark::benchmark)
