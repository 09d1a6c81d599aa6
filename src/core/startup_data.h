// The data layer's start-up steps (registered with the orders 20, 40, 61 and 62; 50 is core/net's).
#pragma once

namespace ferry {

void startupOpenDatabase();  // 20: InitDB; prints its error and goes on
void startupJournal();       // 40: app_started, proxy_enabled, proxy_env_detected
// Whether step 20 opened the database.
bool startupDatabaseReady();
void startupMonitorRulesIdle();  // 61: every rule "idle"
void startupClearBaselines();    // 62: enabled rules learn their baseline again

}  // namespace ferry
