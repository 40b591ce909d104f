// The server's parts, for the entry point and for the tests: the records the threads share
// (`message`, `settings`), the thread start routines (`receiver`, `logrotate`), and the
// program (`brindleafMain`).
#pragma once

#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/Server.h"
#include "core/DatagramText.h"
#include "flow/Dispatcher.h"
#include "flow/DispatcherThread.h"
#include "flow/IncomingList.h"
#include "reception/MemoryGuard.h"
#include "reception/Receiver.h"
