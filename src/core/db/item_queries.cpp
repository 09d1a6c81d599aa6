#include "core/db/item_queries.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----



// ---- single items, lists and the global controls ----



}  // namespace ferry::database
