// Statements over download_items that the download subsystem runs: reading, marking and removing
// items by id, by task and by status set.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/db/db.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----



// ---- single items, lists and the global controls ----



}  // namespace ferry::database
