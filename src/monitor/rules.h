// Monitor rule operations (GetMonitorConfigs, SaveMonitorConfig, DeleteMonitorConfig, ToggleMonitor,
// CancelMonitorDownload) and the monitor service's start-up (80 hook, 90 start) and shut-down (20 stop)
// steps.
#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace ferry {

// The function start-up stores in the monitor service's event hook: the event through the window shell.
void emitMonitorEvent(const std::string& name, const nlohmann::json& payload);
// FERRY_MONITOR_INTERVAL (a Go duration such as "2s") when it is set and above zero, else fallback.
// Only the loopback transport's start-up applies it.
std::chrono::nanoseconds monitorIntervalFromEnvironment(std::chrono::nanoseconds fallback);

}  // namespace ferry
