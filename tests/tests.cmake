# One test executable per unit, each source named here: a missing file stops the configure.
# THREADED ones also run under ThreadSanitizer.
brindleaf_add_test(platform_test SOURCES tests/platform_test.cpp)
brindleaf_add_test(LogFormat_test SOURCES tests/LogFormat_test.cpp)
brindleaf_add_test(LogFile_test SOURCES tests/LogFile_test.cpp)
brindleaf_add_test(LogSeries_test SOURCES tests/LogSeries_test.cpp)
brindleaf_add_test(LogRotator_test SOURCES tests/LogRotator_test.cpp)
brindleaf_add_test(Recovery_test SOURCES tests/Recovery_test.cpp)
brindleaf_add_test(CompressUtil_test SOURCES tests/CompressUtil_test.cpp)
brindleaf_add_test(Config_test SOURCES tests/Config_test.cpp)
brindleaf_add_test(PracticalSocket_test SOURCES tests/PracticalSocket_test.cpp THREADED)
brindleaf_add_test(IncomingList_test SOURCES tests/IncomingList_test.cpp THREADED)
brindleaf_add_test(brindleaf_test SOURCES tests/brindleaf_test.cpp THREADED)
brindleaf_add_test(e2e_test SOURCES tests/e2e_test.cpp THREADED)
brindleaf_add_test(hostile_test SOURCES tests/hostile_test.cpp THREADED)
brindleaf_add_test(kit_test SOURCES tests/kit_test.cpp THREADED)
# The UDP tests of the real binary once more with TCP and IPv6 reception switched on (see
# ServerProcess in tests/kit/server.h): nothing they check may change.
foreach(name e2e_test hostile_test)
    add_test(NAME ${name}.reception_on COMMAND ${name})
    set_tests_properties(${name}.reception_on PROPERTIES
        ENVIRONMENT "BRINDLEAF_TEST_RECEPTION=on" LABELS threaded TIMEOUT 600)
endforeach()
brindleaf_add_test(Address_test SOURCES tests/Address_test.cpp)
brindleaf_add_test(Framing_test SOURCES tests/Framing_test.cpp)
brindleaf_add_test(StreamReceiver_test SOURCES tests/StreamReceiver_test.cpp THREADED)
brindleaf_add_test(tcp_test SOURCES tests/tcp_test.cpp THREADED)
