// The server's parts, for the entry point and for the tests: the records the threads share
// (`message`, `settings`), the thread start routines (`receiver`, `logrotate`), and the
// program (`brindleafMain`).
#pragma once

#include "CommandLine.h"
#include "Config.h"
#include "DatagramText.h"
#include "Dispatcher.h"
#include "IncomingList.h"
#include "MemoryGuard.h"
#include "Receiver.h"
#include "Server.h"
