# One test executable per unit, by wing as src/ has them, each source named here: a missing
# file stops the configure. THREADED ones also run under ThreadSanitizer; SYSTEM ones start the
# real binary; SLOW ones take a minute or more.

# core
brindleaf_add_test(platform_test SOURCES tests/core/platform_test.cpp)
brindleaf_add_test(Address_test SOURCES tests/core/Address_test.cpp)
brindleaf_add_test(HostField_test SOURCES tests/core/HostField_test.cpp)
brindleaf_add_test(Statistics_test SOURCES tests/core/Statistics_test.cpp)
brindleaf_add_test(Limits_test SOURCES tests/core/Limits_test.cpp)
brindleaf_add_test(Reporter_test SOURCES tests/core/Reporter_test.cpp)
brindleaf_add_test(DatagramText_test SOURCES tests/core/DatagramText_test.cpp)
# journal
brindleaf_add_test(Journal_test SOURCES tests/journal/Journal_test.cpp THREADED)
brindleaf_add_test(SegmentRing_test SOURCES tests/journal/SegmentRing_test.cpp)
brindleaf_add_test(JournalFormat_test SOURCES tests/journal/JournalFormat_test.cpp)
brindleaf_add_test(JournalState_test SOURCES tests/journal/JournalState_test.cpp)
brindleaf_add_test(DirectoryLock_test SOURCES tests/journal/DirectoryLock_test.cpp)
# files
brindleaf_add_test(LogFormat_test SOURCES tests/files/LogFormat_test.cpp)
brindleaf_add_test(LogFile_test SOURCES tests/files/LogFile_test.cpp)
brindleaf_add_test(LogSeries_test SOURCES tests/files/LogSeries_test.cpp)
brindleaf_add_test(LineBuffer_test SOURCES tests/files/LineBuffer_test.cpp)
brindleaf_add_test(SizeCut_test SOURCES tests/files/SizeCut_test.cpp)
brindleaf_add_test(RotatorSlot_test SOURCES tests/files/RotatorSlot_test.cpp)
brindleaf_add_test(ReplayMatch_test SOURCES tests/files/ReplayMatch_test.cpp)
brindleaf_add_test(LogRotator_test SOURCES tests/files/LogRotator_test.cpp)
brindleaf_add_test(CompressUtil_test SOURCES tests/files/CompressUtil_test.cpp)
brindleaf_add_test(Archiver_test SOURCES tests/files/Archiver_test.cpp THREADED)
# flow
brindleaf_add_test(Recovery_test SOURCES tests/flow/Recovery_test.cpp)
brindleaf_add_test(JournalFaults_test SOURCES tests/flow/JournalFaults_test.cpp)
brindleaf_add_test(KilledPass_test SOURCES tests/flow/KilledPass_test.cpp)
brindleaf_add_test(IncomingList_test SOURCES tests/flow/IncomingList_test.cpp THREADED)
brindleaf_add_test(HostRules_test SOURCES tests/flow/HostRules_test.cpp)
brindleaf_add_test(HostTally_test SOURCES tests/flow/HostTally_test.cpp)
brindleaf_add_test(Dispatcher_test SOURCES tests/flow/Dispatcher_test.cpp)
brindleaf_add_test(DispatcherThread_test SOURCES tests/flow/DispatcherThread_test.cpp THREADED)
brindleaf_add_test(Timetable_test SOURCES tests/flow/Timetable_test.cpp)
# reception
brindleaf_add_test(PracticalSocket_test SOURCES tests/reception/PracticalSocket_test.cpp THREADED)
brindleaf_add_test(Framing_test SOURCES tests/reception/Framing_test.cpp)
brindleaf_add_test(RelpFrame_test SOURCES tests/reception/RelpFrame_test.cpp)
brindleaf_add_test(RelpSession_test SOURCES tests/reception/RelpSession_test.cpp)
brindleaf_add_test(RelpLink_test SOURCES tests/reception/RelpLink_test.cpp)
brindleaf_add_test(RelpDesk_test SOURCES tests/reception/RelpDesk_test.cpp)
brindleaf_add_test(HandedSockets_test SOURCES tests/reception/HandedSockets_test.cpp)
brindleaf_add_test(ConnectionCarry_test SOURCES tests/reception/ConnectionCarry_test.cpp)
brindleaf_add_test(StreamReceiver_test SOURCES tests/reception/StreamReceiver_test.cpp THREADED)
brindleaf_add_test(StreamListeners_test SOURCES tests/reception/StreamListeners_test.cpp)
brindleaf_add_test(ConnectionTable_test SOURCES tests/reception/ConnectionTable_test.cpp)
brindleaf_add_test(ByteStream_test SOURCES tests/reception/ByteStream_test.cpp)
brindleaf_add_test(PeerMatch_test SOURCES tests/reception/PeerMatch_test.cpp)
brindleaf_add_test(TlsStream_test SOURCES tests/reception/TlsStream_test.cpp THREADED)
brindleaf_add_test(MemoryGuard_test SOURCES tests/reception/MemoryGuard_test.cpp)
brindleaf_add_test(Receiver_test SOURCES tests/reception/Receiver_test.cpp THREADED)
brindleaf_add_test(RateLimiter_test SOURCES tests/reception/RateLimiter_test.cpp)
# app
brindleaf_add_test(Config_test SOURCES tests/app/Config_test.cpp)
brindleaf_add_test(Reload_test SOURCES tests/app/Reload_test.cpp)
brindleaf_add_test(ConfigCheck_test SOURCES tests/app/ConfigCheck_test.cpp)
brindleaf_add_test(CommandLine_test SOURCES tests/app/CommandLine_test.cpp)
# the test kit
brindleaf_add_test(kit_test SOURCES tests/kit/kit_test.cpp THREADED)

# the real binary
brindleaf_add_test(e2e_test SOURCES tests/system/e2e_test.cpp THREADED SYSTEM)
brindleaf_add_test(hostile_test SOURCES tests/system/hostile_test.cpp THREADED SYSTEM)
brindleaf_add_test(crash_test SOURCES tests/system/crash_test.cpp THREADED SYSTEM SLOW)
brindleaf_add_test(passkill_test SOURCES tests/system/passkill_test.cpp THREADED SYSTEM)
brindleaf_add_test(signals_test SOURCES tests/system/signals_test.cpp THREADED SYSTEM)
brindleaf_add_test(service_test SOURCES tests/system/service_test.cpp THREADED SYSTEM)
brindleaf_add_test(hardening_test SOURCES tests/system/hardening_test.cpp THREADED SYSTEM)
brindleaf_add_test(trespass_test SOURCES tests/system/trespass_test.cpp THREADED SYSTEM)
brindleaf_add_test(archiving_test SOURCES tests/system/archiving_test.cpp THREADED SYSTEM SLOW)
brindleaf_add_test(tcp_test SOURCES tests/system/tcp_test.cpp THREADED SYSTEM)
brindleaf_add_test(tls_test SOURCES tests/system/tls_test.cpp THREADED SYSTEM)
# rsyslog's omrelp as the client (Debian rsyslog-relp), hostile frames by hand.
brindleaf_add_test(relp_test SOURCES tests/system/relp_test.cpp SYSTEM)
# Three servers in network namespaces behind an nftables balancer (root, iproute2, nftables,
# conntrack; skipped without them).
brindleaf_add_test(balancer_test SOURCES tests/system/balancer_test.cpp SYSTEM)
brindleaf_add_test(handover_test SOURCES tests/system/handover_test.cpp THREADED SYSTEM)
# Plain TCP connections carried across restarts, the test as the service manager.
brindleaf_add_test(carry_test SOURCES tests/system/carry_test.cpp SYSTEM)
brindleaf_add_test(reload_test SOURCES tests/system/reload_test.cpp THREADED SYSTEM)
brindleaf_add_test(journal_system_test SOURCES tests/system/journal_system_test.cpp THREADED SYSTEM)
brindleaf_add_test(hostname_test SOURCES tests/system/hostname_test.cpp THREADED SYSTEM)
# Senders over their rate; floods on a small disk of the test's own (root, a tmpfs; skipped
# without) and a hundred thousand senders.
brindleaf_add_test(fair_test SOURCES tests/system/fair_test.cpp THREADED SYSTEM)
brindleaf_add_test(flood_test SOURCES tests/system/flood_test.cpp SYSTEM)
# Link-local senders on four links of a network namespace (root, iproute2; skipped without).
brindleaf_add_test(linklocal_test SOURCES tests/system/linklocal_test.cpp SYSTEM)
# The UDP tests of the real binary once more with TCP and IPv6 reception switched on (see
# ServerProcess in tests/kit/server.h): nothing they check may change.
foreach(name e2e_test hostile_test)
    add_test(NAME ${name}.reception_on COMMAND ${name})
    set_tests_properties(${name}.reception_on PROPERTIES
        ENVIRONMENT "BRINDLEAF_TEST_RECEPTION=on" LABELS system-threaded TIMEOUT 600 COST 100)
endforeach()

# The wings' includes run top-down only.
add_test(NAME layers COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layers.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(layers PROPERTIES LABELS unit)
