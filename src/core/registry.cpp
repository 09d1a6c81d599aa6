/*
 * Keeps one process-wide table of named operations, refusals, start-up and shut-down steps and the
 * event sink, filled by static registrars. Each operation is wrapped when registered so that every
 * call first asks the refusals of its name. Steps are copied, sorted by order and run one by one,
 * skipping those a refusal currently names. Only the event sink is guarded by a lock, since it is
 * the one member set after start.
 */
#include "core/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace ferry {
namespace {

struct Registry {
  std::map<std::string, Operation> operations;
  // Written only at static initialisation: read without a lock.
  std::multimap<std::string, Refusal> refusedOperations, refusedSteps;
  // Order, name and step, kept in registration order; sorting happens only on a copy when they
  // run.
  std::vector<std::tuple<int, std::string, Step>> startup, shutdown;
  std::shared_mutex sinkMutex;
  EventSink sink;
};

// Constructed on first use, so static registrars in any translation unit can reach it; never destroyed,
// so background work that outlives main() never touches a destroyed registry.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The answer of the first refusal of `name` that gives one, else null.
json refusalOf(const std::multimap<std::string, Refusal>& refusals, const std::string& name) {
  // Equal keys keep insertion order in a multimap, so refusals are asked in the order they were
  // registered.
  auto [from, to] = refusals.equal_range(name);
  for (auto it = from; it != to; ++it)
    if (json answer = it->second(); !answer.is_null()) return answer;
  return nullptr;
}

// Taken by value, so sorting leaves the registry untouched; the stable sort runs two steps with
// the same order in the order they were registered.
void runSteps(std::vector<std::tuple<int, std::string, Step>> steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (auto& s : steps)
    if (refusalOf(registry().refusedSteps, std::get<1>(s)).is_null()) std::get<2>(s)();
}

}  // namespace

void registerOperation(const std::string& name, Operation op) {
  // A second registration of a name replaces the first; the refusal is checked on every call, not
  // at registration.
  registry().operations[name] = [name, op = std::move(op)](const json& args) {
    if (json answer = refusalOf(registry().refusedOperations, name); !answer.is_null()) return answer;
    return op(args);
  };
}

void registerRefusal(std::vector<std::string> operations, std::vector<std::string> steps, Refusal refusal) {
  for (auto& name : operations) registry().refusedOperations.emplace(std::move(name), refusal);
  for (auto& name : steps) registry().refusedSteps.emplace(std::move(name), refusal);
}

const Operation* findOperation(const std::string& name) {
  auto& ops = registry().operations;
  auto it = ops.find(name);
  return it == ops.end() ? nullptr : &it->second;
}

// Names come out sorted, as the map orders them.
std::vector<std::string> operationNames() {
  std::vector<std::string> names;
  for (auto& [n, _] : registry().operations) names.push_back(n);
  return names;
}

void registerStartupStep(int order, const std::string& name, Step step) {
  registry().startup.emplace_back(order, name, std::move(step));
}
void registerShutdownStep(int order, const std::string& name, Step step) {
  registry().shutdown.emplace_back(order, name, std::move(step));
}
void runStartupSteps() { runSteps(registry().startup); }
void runShutdownSteps() { runSteps(registry().shutdown); }

void setEventSink(EventSink sink) {
  std::unique_lock lock(registry().sinkMutex);
  registry().sink = std::move(sink);
}

void emitEvent(const std::string& name, const json& payload) {
  // The sink is copied under a shared lock and called after it is released, so a sink that calls
  // setEventSink does not deadlock.
  EventSink sink;
  {
    std::shared_lock lock(registry().sinkMutex);
    sink = registry().sink;
  }
  if (sink) sink(name, payload);
}

}  // namespace ferry
