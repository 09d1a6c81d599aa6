// The engine's commands. Each returns the exit status or throws Failure.
#pragma once

#include "state.h"

namespace tdlsim {

int runDownload(Context& ctx);
int runChatExport(Context& ctx);
int runChatList(Context& ctx);
int runLogin(Context& ctx);
int runLogout(Context& ctx);

// SIGINT / SIGTERM set the stop flag (SIGINT only when not ignored), and so does a failed write of
// the output (requestStop); sleeps end early.
void installStopSignals(bool ignoreInterrupt);
bool stopRequested();
// Sleeps the duration (kForever: until a stop signal); true when a stop signal ended it.
bool holdFor(int64_t ms);

}  // namespace tdlsim
