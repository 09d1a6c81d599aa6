// The application object's operations, start-up steps, shut-down steps and events.
//
// Every operation registers itself by name from the file that implements it, so that one dispatcher
// table serves both transports (web view and loopback). An operation takes the JSON array of the
// call's arguments and returns the JSON result.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferry {

using json = nlohmann::json;

using Operation = std::function<json(const json& args)>;

void registerOperation(const std::string& name, Operation op);
// nullptr for an unknown name.
const Operation* findOperation(const std::string& name);
std::vector<std::string> operationNames();

// Start-up and shut-down steps run in ascending order of `order`. The start-up order follows the
// documented sequence: 10 context, 20 database, 40 start journal, 50 backend defaults,
// 61..64 repairs, 70 engine client, 80 monitor hook, 90 monitor start, 100 title, 110 show,
// 115 delayed check of the whole database file, 120 delayed update check. Shut-down: 10 engine
// client, 20 monitor service.
using Step = std::function<void()>;
void registerStartupStep(int order, const std::string& name, Step step);
void registerShutdownStep(int order, const std::string& name, Step step);
void runStartupSteps();
void runShutdownSteps();

// Operations and start-up steps that must not run in some state of the application: while
// `refusal` gives an answer (anything but null), a call of one of the named operations gets that
// answer instead of running, and the named start-up steps are skipped. Registered at static
// initialisation, like the operations (RefusalRegistrar).
using Refusal = std::function<json()>;
void registerRefusal(std::vector<std::string> operations, std::vector<std::string> steps, Refusal refusal);

// Events to the page: fire-and-forget, from any thread. Dropped until a sink is set.
using EventSink = std::function<void(const std::string& name, const json& payload)>;
void setEventSink(EventSink sink);
void emitEvent(const std::string& name, const json& payload);
// Where a writer sends its events (empty: emitEvent): the name is a string literal, and the
// payload is taken over.
using EventEmit = std::function<void(const char* name, json&& payload)>;

struct OperationRegistrar {
  OperationRegistrar(const char* name, Operation op) { registerOperation(name, std::move(op)); }
};
struct RefusalRegistrar {
  RefusalRegistrar(std::vector<std::string> operations, std::vector<std::string> steps, Refusal refusal) {
    registerRefusal(std::move(operations), std::move(steps), std::move(refusal));
  }
};
struct StepRegistrar {
  StepRegistrar(bool startup, int order, const char* name, Step step) {
    startup ? registerStartupStep(order, name, std::move(step)) : registerShutdownStep(order, name, std::move(step));
  }
};

}  // namespace ferry

#define FERRY_CONCAT_INNER(a, b) a##b
#define FERRY_CONCAT(a, b) FERRY_CONCAT_INNER(a, b)

// FERRY_OPERATION(GetConfig) { ...; return result; }   -- `args` is the JSON argument array.
#define FERRY_OPERATION(Name)                                                                               \
  static ::ferry::json FERRY_CONCAT(ferryOp_, Name)(const ::ferry::json& args);                             \
  static ::ferry::OperationRegistrar FERRY_CONCAT(ferryOpReg_, Name)(#Name, &FERRY_CONCAT(ferryOp_, Name)); \
  static ::ferry::json FERRY_CONCAT(ferryOp_, Name)([[maybe_unused]] const ::ferry::json& args)

// FERRY_STARTUP_STEP(70, createEngineClient) { ... }
#define FERRY_STARTUP_STEP(Order, Name)                                                             \
  static void FERRY_CONCAT(ferryStep_, Name)();                                                     \
  static ::ferry::StepRegistrar FERRY_CONCAT(ferryStepReg_, Name)(true, Order, #Name,               \
                                                                  &FERRY_CONCAT(ferryStep_, Name)); \
  static void FERRY_CONCAT(ferryStep_, Name)()

#define FERRY_SHUTDOWN_STEP(Order, Name)                                                            \
  static void FERRY_CONCAT(ferryStep_, Name)();                                                     \
  static ::ferry::StepRegistrar FERRY_CONCAT(ferryStepReg_, Name)(false, Order, #Name,              \
                                                                  &FERRY_CONCAT(ferryStep_, Name)); \
  static void FERRY_CONCAT(ferryStep_, Name)()
