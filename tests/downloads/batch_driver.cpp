// A small stand-in for the program in the crash test: "start ENGINE ACCOUNT CHAT" opens the
// database of $HOME, starts a batch and keeps running until it is killed; "restart" runs the
// start-up repairs over the same database and exits.
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "core/purge.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "tdl/client.h"

using namespace ferry;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (Err e = database::InitDB()) {
    std::fprintf(stderr, "InitDB: %s\n", errText(e).c_str());
    return 1;
  }
  if (std::strcmp(argv[1], "restart") == 0) {
    Err err;
    if (Err e = recoverInterruptedDownloads(database::handle())) return 1;
    purgeOrphanedData(database::handle(), &err);
    return err ? 1 : 0;
  }
  if (std::strcmp(argv[1], "start") != 0 || argc < 5) return 2;
  tdl::setClientForTest(std::make_shared<tdl::Client>(argv[2]));
  const Operation* op = findOperation("StartBatchDownload");
  if (!op) return 1;
  json r = (*op)(json::array({{{"accountId", std::atoll(argv[3])}, {"chatId", argv[4]}}}));
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  if (!r.value("success", false)) return 1;
  for (;;) pause();  // until it is killed
}
