// The engine client joins the start-up (created after the data repairs, installing the engine when
// needed) and the shut-down (every engine process it started is killed first).
#include "core/registry.h"
#include "tdl/client.h"

FERRY_STARTUP_STEP(70, createEngineClient) { ferry::tdl::NewClient(); }

FERRY_SHUTDOWN_STEP(10, shutdownEngineClient) {
  // A start-up that never reached the client has nothing to stop (and must not install now).
  if (auto client = ferry::tdl::ExistingClient()) client->Shutdown();
}
