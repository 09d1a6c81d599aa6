// A small stand-in for the program in the crash tests: "ENGINE OPERATION ARGS-JSON" opens the
// database of $HOME, runs the start-up repairs, calls the operation with ARGS-JSON as its one
// argument, prints the answer and keeps running until it is killed.
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "core/purge.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "tdl/client.h"

using namespace ferry;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (Err e = database::InitDB()) {
    std::fprintf(stderr, "InitDB: %s\n", errText(e).c_str());
    return 1;
  }
  Err err;
  if (Err e = recoverInterruptedDownloads(database::handle())) {
    std::fprintf(stderr, "start-up repair: %s\n", errText(e).c_str());
    return 1;
  }
  purgeOrphanedData(database::handle(), &err);
  tdl::setClientForTest(std::make_shared<tdl::Client>(argv[1]));
  const Operation* op = findOperation(argv[2]);
  if (!op) return 1;
  json r = (*op)(json::array({json::parse(argv[3])}));
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  if (!r.value("success", false)) return 1;
  for (;;) pause();  // until it is killed
}
