// A database that cannot be used, as the start-up found it (registered as the start-up step 21 and
// the operation GetStartupProblem): said on standard error and to the page, and no download runs
// meanwhile.
#pragma once

namespace ferry {

// Step 21: one line on standard error naming the file and what is wrong, when InitDB found it so.
void reportDatabaseProblem();

}  // namespace ferry
